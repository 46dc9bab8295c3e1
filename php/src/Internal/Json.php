<?php

declare(strict_types=1);

namespace Qorm2\Internal;

use Qorm2\Qorm2Exception;

/**
 * JSON reading and writing with qorm2's rules.
 *
 * Reading: one value with white space around it and nothing else; errors are worded
 * like the program's ("unexpected end of JSON input", "invalid character 'x' looking
 * for beginning of value"). The whole text is checked, but only the members of the
 * root object are handed out, each as a summary of where its value lies: nested
 * values and members nobody asks for are passed over without being kept, so the
 * memory a reading takes does not grow with the text. Records bind their fields with
 * bind(): keys match without regard to letter case, the last occurrence wins, null
 * leaves a field unchanged, unknown keys are ignored, and a value of the wrong type or
 * an integer out of range is an error ("json: cannot unmarshal string into field
 * Qorm2Container.version of type int64").
 *
 * Writing: strings escape '"', '\\', control characters, '<' '>' '&' as \u003c \u003e
 * \u0026, U+2028/U+2029 as \u2028/\u2029 and every byte of invalid UTF-8 as \ufffd.
 *
 * A value summary is an array: ['kind' => 'object'|'array'|'string'|'number'|'bool'|
 * 'null', 'start' => int, 'end' => int], for strings also 'escaped' (whether the
 * source holds a backslash); text() decodes a string from its summary, raw() gives
 * any value's source text.
 *
 * @internal
 */
final class Json
{
    public const MAX_DEPTH = 10000;

    // Runs of plain items and members (numbers, literals, strings without escapes,
    // each followed by a comma) are passed over with one search per 64 of them: a
    // long array costs a few memory reads, not a call per item. The reader proper
    // takes what the runs leave, so every error is still found and worded by it.
    private const SCALAR = '(?:-?(?:0|[1-9][0-9]*+)(?:\.[0-9]++)?+(?:[eE][+-]?+[0-9]++)?+|true|false|null|"[^"\\\\\x00-\x1f]*+")';
    private const ITEMS = '/\G(?:' . self::SCALAR . '[ \t\n\r]*+,[ \t\n\r]*+){0,64}+\K/';
    private const MEMBERS = '/\G(?:"[^"\\\\\x00-\x1f]*+"[ \t\n\r]*+:[ \t\n\r]*+' . self::SCALAR . '[ \t\n\r]*+,[ \t\n\r]*+){0,64}+\K/';

    private string $s;
    private int $n;
    private int $i;
    private int $depth = 0;

    private function __construct(#[\SensitiveParameter] string $text, int $start, ?int $end)
    {
        $this->s = $text;
        $this->i = $start;
        $this->n = $end ?? strlen($text);
    }

    /**
     * Checks one JSON text: all of $text, or the bytes from $start to $end (offsets in
     * the summaries count from the start of $text). When the root is an object,
     * $member is called with each member's key and value summary, in order.
     *
     * @param ?\Closure(string, array<string, mixed>): void $member
     * @return string the kind of the root value
     * @throws Qorm2Exception with the reader's message
     */
    public static function scan(#[\SensitiveParameter] string $text, ?\Closure $member = null, int $start = 0, ?int $end = null): string
    {
        $p = new self($text, $start, $end);
        $p->skipSpace();
        $root = $p->value($member);
        $p->skipSpace();
        if ($p->i < $p->n) {
            throw $p->invalid('after top-level value');
        }
        return $root['kind'];
    }

    /**
     * The exact source text of a value.
     *
     * @throws Qorm2Exception when PHP's memory_limit leaves no room for it
     */
    public static function raw(#[\SensitiveParameter] string $text, array $value): string
    {
        Memory::reserve($value['end'] - $value['start']);
        return substr($text, $value['start'], $value['end'] - $value['start']);
    }

    /**
     * The decoded text of a string value; bad surrogates and invalid UTF-8 become
     * U+FFFD.
     *
     * @throws Qorm2Exception when PHP's memory_limit leaves no room for it
     */
    public static function text(#[\SensitiveParameter] string $text, array $value): string
    {
        $length = $value['end'] - $value['start'] - 2;
        Memory::reserve($value['escaped'] ? 2 * $length : $length);
        $body = substr($text, $value['start'] + 1, $length);
        if (!$value['escaped'] && ($body === '' || preg_match('//u', $body) === 1)) {
            return $body;
        }
        $decoded = self::decode($body);
        Secret::wipe($body);
        return $decoded;
    }

    private function skipSpace(): void
    {
        $this->i += strspn($this->s, " \t\n\r", $this->i, $this->n - $this->i);
    }

    private static function fail(string $message): Qorm2Exception
    {
        return new Qorm2Exception($message);
    }

    private function invalid(string $context): Qorm2Exception
    {
        if ($this->i >= $this->n) {
            return self::fail('unexpected end of JSON input');
        }
        return self::fail('invalid character ' . self::quoteChar(ord($this->s[$this->i])) . ' ' . $context);
    }

    /** For tokens that the end of the text cuts short: the end reads as a space there. */
    private function invalidOrCut(string $context): Qorm2Exception
    {
        if ($this->i >= $this->n) {
            return self::fail("invalid character ' ' " . $context);
        }
        return $this->invalid($context);
    }

    /** Names a byte the way users of Go tools know it. */
    private static function quoteChar(int $c): string
    {
        if ($c === 0x27) {
            return "'\\''";
        }
        if ($c === 0x22) {
            return "'\"'";
        }
        $named = [7 => '\a', 8 => '\b', 12 => '\f', 10 => '\n', 13 => '\r', 9 => '\t', 11 => '\v', 0x5c => '\\\\'];
        if (isset($named[$c])) {
            $inner = $named[$c];
        } elseif ($c < 0x20 || $c === 0x7f) {
            $inner = sprintf('\x%02x', $c);
        } elseif ($c < 0x7f) {
            $inner = chr($c);
        } elseif ($c < 0xa1 || $c === 0xad) {
            $inner = sprintf('\u%04x', $c);
        } else {
            $inner = chr(0xc0 | ($c >> 6)) . chr(0x80 | ($c & 0x3f));
        }
        return "'" . $inner . "'";
    }

    /**
     * Reads the value at the current offset and returns its summary; $member, when
     * given, receives the members of an object found here.
     *
     * @param ?\Closure(string, array<string, mixed>): void $member
     * @return array<string, mixed>
     */
    private function value(?\Closure $member = null): array
    {
        if ($this->i >= $this->n) {
            throw self::fail('unexpected end of JSON input');
        }
        $start = $this->i;
        $c = $this->s[$this->i];
        switch ($c) {
            case '{':
                $this->parseObject($member);
                return ['kind' => 'object', 'start' => $start, 'end' => $this->i];
            case '[':
                $this->arrayValue();
                return ['kind' => 'array', 'start' => $start, 'end' => $this->i];
            case '"':
                $escaped = $this->string();
                return ['kind' => 'string', 'start' => $start, 'end' => $this->i, 'escaped' => $escaped];
            case 't':
                $this->literal('true', 'in literal true');
                return ['kind' => 'bool', 'start' => $start, 'end' => $this->i];
            case 'f':
                $this->literal('false', 'in literal false');
                return ['kind' => 'bool', 'start' => $start, 'end' => $this->i];
            case 'n':
                $this->literal('null', 'in literal null');
                return ['kind' => 'null', 'start' => $start, 'end' => $this->i];
        }
        if ($c === '-' || ($c >= '0' && $c <= '9')) {
            $this->number();
            return ['kind' => 'number', 'start' => $start, 'end' => $this->i];
        }
        throw $this->invalid('looking for beginning of value');
    }

    /** Moves past a run that $pattern matches, when it ends inside the text. */
    private function skipRun(string $pattern): void
    {
        if (preg_match($pattern, $this->s, $m, PREG_OFFSET_CAPTURE, $this->i) === 1 && $m[0][1] <= $this->n) {
            $this->i = $m[0][1];
        }
    }

    private function enter(): void
    {
        if ($this->depth >= self::MAX_DEPTH) {
            throw $this->invalid('exceeded max depth');
        }
        ++$this->depth;
    }

    /** @param ?\Closure(string, array<string, mixed>): void $member */
    private function parseObject(?\Closure $member): void
    {
        $this->enter();
        ++$this->i;
        $this->skipSpace();
        if ($this->i >= $this->n) {
            throw self::fail('unexpected end of JSON input');
        }
        if ($this->s[$this->i] !== '}') {
            for (;;) {
                if ($member === null) {
                    $this->skipRun(self::MEMBERS);
                }
                if ($this->i >= $this->n) {
                    throw self::fail('unexpected end of JSON input');
                }
                if ($this->s[$this->i] !== '"') {
                    throw $this->invalid('looking for beginning of object key string');
                }
                $keyStart = $this->i;
                $keyEscaped = $this->string();
                $keyEnd = $this->i;
                $this->skipSpace();
                if ($this->i >= $this->n) {
                    throw self::fail('unexpected end of JSON input');
                }
                if ($this->s[$this->i] !== ':') {
                    throw $this->invalid('after object key');
                }
                ++$this->i;
                $this->skipSpace();
                $value = $this->value();
                if ($member !== null) {
                    $key = self::text($this->s, ['start' => $keyStart, 'end' => $keyEnd, 'escaped' => $keyEscaped]);
                    $member($key, $value);
                }
                $this->skipSpace();
                if ($this->i >= $this->n) {
                    throw self::fail('unexpected end of JSON input');
                }
                $c = $this->s[$this->i];
                if ($c === ',') {
                    ++$this->i;
                    $this->skipSpace();
                    continue;
                }
                if ($c !== '}') {
                    throw $this->invalid('after object key:value pair');
                }
                break;
            }
        }
        ++$this->i;
        --$this->depth;
    }

    private function arrayValue(): void
    {
        $this->enter();
        ++$this->i;
        $this->skipSpace();
        if ($this->i >= $this->n) {
            throw self::fail('unexpected end of JSON input');
        }
        if ($this->s[$this->i] !== ']') {
            for (;;) {
                $this->skipRun(self::ITEMS);
                $this->value();
                $this->skipSpace();
                if ($this->i >= $this->n) {
                    throw self::fail('unexpected end of JSON input');
                }
                $c = $this->s[$this->i];
                if ($c === ',') {
                    ++$this->i;
                    $this->skipSpace();
                    continue;
                }
                if ($c !== ']') {
                    throw $this->invalid('after array element');
                }
                break;
            }
        }
        ++$this->i;
        --$this->depth;
    }

    private function literal(string $word, string $context): void
    {
        $len = strlen($word);
        for ($k = 1; $k < $len; ++$k) {
            ++$this->i;
            if ($this->i >= $this->n || $this->s[$this->i] !== $word[$k]) {
                throw $this->invalidOrCut($context . " (expecting '" . $word[$k] . "')");
            }
        }
        ++$this->i;
    }

    private function digit(): bool
    {
        return $this->i < $this->n && $this->s[$this->i] >= '0' && $this->s[$this->i] <= '9';
    }

    private function number(): void
    {
        if ($this->s[$this->i] === '-') {
            ++$this->i;
            if (!$this->digit()) {
                throw $this->invalidOrCut('in numeric literal');
            }
        }
        // A leading zero stands alone; a digit after it is a character after the value.
        if ($this->s[$this->i] === '0') {
            ++$this->i;
        } else {
            $this->i += strspn($this->s, '0123456789', $this->i, $this->n - $this->i);
        }
        if ($this->i < $this->n && $this->s[$this->i] === '.') {
            ++$this->i;
            if (!$this->digit()) {
                throw $this->invalidOrCut('after decimal point in numeric literal');
            }
            $this->i += strspn($this->s, '0123456789', $this->i, $this->n - $this->i);
        }
        if ($this->i < $this->n && ($this->s[$this->i] === 'e' || $this->s[$this->i] === 'E')) {
            ++$this->i;
            if ($this->i < $this->n && ($this->s[$this->i] === '+' || $this->s[$this->i] === '-')) {
                ++$this->i;
            }
            if (!$this->digit()) {
                throw $this->invalidOrCut('in exponent of numeric literal');
            }
            $this->i += strspn($this->s, '0123456789', $this->i, $this->n - $this->i);
        }
    }

    /**
     * Checks a string at the opening quote and moves past its closing one.
     *
     * @return bool whether it holds an escape
     */
    private function string(): bool
    {
        $j = $this->i + 1;
        $escaped = false;
        for (;;) {
            // One search for the next quote, backslash or control byte: long base64
            // values are scanned at memory speed.
            $j = preg_match('/["\\\\\x00-\x1f]/', $this->s, $m, PREG_OFFSET_CAPTURE, $j) === 1 ? min($m[0][1], $this->n) : $this->n;
            if ($j >= $this->n) {
                $this->i = $this->n;
                throw self::fail('unexpected end of JSON input');
            }
            $c = $this->s[$j];
            if ($c === '"') {
                break;
            }
            if ($c === '\\') {
                $escaped = true;
                if ($j + 1 >= $this->n) {
                    $this->i = $this->n;
                    throw $this->invalidOrCut('in string escape code');
                }
                $e = $this->s[$j + 1];
                if ($e === 'u') {
                    for ($k = 2; $k < 6; ++$k) {
                        $this->i = $j + $k;
                        if ($this->i >= $this->n || strpos('0123456789abcdefABCDEF', $this->s[$this->i]) === false) {
                            throw $this->invalidOrCut('in \\u hexadecimal character escape');
                        }
                    }
                    $j += 6;
                } elseif (strpos('"\\/bfnrt', $e) !== false) {
                    $j += 2;
                } else {
                    $this->i = $j + 1;
                    throw $this->invalid('in string escape code');
                }
            } else {
                $this->i = $j;
                throw $this->invalid('in string literal');
            }
        }
        $this->i = $j + 1;
        return $escaped;
    }

    /** Decodes checked string contents; bad surrogates and invalid UTF-8 become U+FFFD. */
    private static function decode(#[\SensitiveParameter] string $body): string
    {
        $out = '';
        $n = strlen($body);
        $j = 0;
        while ($j < $n) {
            $run = strcspn($body, '\\', $j);
            if ($run > 0) {
                $out .= Utf8::scrub(substr($body, $j, $run));
                $j += $run;
            }
            if ($j >= $n) {
                break;
            }
            $e = $body[$j + 1];
            $j += 2;
            switch ($e) {
                case 'b':
                    $out .= "\x08";
                    break;
                case 'f':
                    $out .= "\x0c";
                    break;
                case 'n':
                    $out .= "\n";
                    break;
                case 'r':
                    $out .= "\r";
                    break;
                case 't':
                    $out .= "\t";
                    break;
                case 'u':
                    $r = hexdec(substr($body, $j, 4));
                    $j += 4;
                    if ($r >= 0xd800 && $r < 0xe000) {
                        // A high surrogate followed by a low one makes a pair; anything
                        // else is replaced, and a following escape is decoded on its own.
                        if ($r < 0xdc00 && $j + 6 <= $n && $body[$j] === '\\' && $body[$j + 1] === 'u') {
                            $low = hexdec(substr($body, $j + 2, 4));
                            if ($low >= 0xdc00 && $low < 0xe000) {
                                $out .= Utf8::encode(0x10000 + (($r - 0xd800) << 10) + ($low - 0xdc00));
                                $j += 6;
                                break;
                            }
                        }
                        $r = 0xfffd;
                    }
                    $out .= Utf8::encode($r);
                    break;
                default:
                    $out .= $e; // '"', '\\' and '/'
            }
        }
        return $out;
    }

    // ---- Binding ------------------------------------------------------------

    /**
     * Reads one JSON text (all of $text, or the bytes from $start to $end) as a
     * record: its root object's members are bound to fields.
     *
     * @param array<string, string> $fields key => 'string' | 'int64' | 'uint32' | 'uint64'
     *        | 'value' (the value's summary)
     * @param array<string, mixed> $out receives the bound values by key; fields not
     *        set keep what $out held
     * @throws Qorm2Exception the reader's message for a text that is not JSON, else
     *         the first type error, after every member was bound
     */
    public static function bind(#[\SensitiveParameter] string $text, array $fields, string $record, #[\SensitiveParameter] array &$out, int $start = 0, ?int $end = null): void
    {
        $folded = [];
        foreach ($fields as $name => $_) {
            $folded[strtolower($name)] ??= $name;
        }
        $first = null;
        $kind = self::scan($text, static function (string $key, array $v) use ($text, $fields, $folded, $record, &$out, &$first): void {
            $field = self::field($key, $fields, $folded);
            if ($field === null || $v['kind'] === 'null') {
                return;
            }
            $type = $fields[$field];
            $error = null;
            if ($type === 'value') {
                $out[$field] = $v;
            } elseif ($type === 'string') {
                if ($v['kind'] !== 'string') {
                    $error = $v['kind'];
                } else {
                    // An earlier occurrence may have held a secret (the inner record's data).
                    if (is_string($out[$field] ?? null)) {
                        Secret::wipe($out[$field]);
                    }
                    $out[$field] = self::text($text, $v);
                }
            } elseif ($v['kind'] !== 'number') {
                $error = $v['kind'];
            } else {
                $number = self::raw($text, $v);
                $int = self::integer($number, $type);
                if ($int === null) {
                    $error = 'number ' . $number;
                } else {
                    $out[$field] = $int;
                }
            }
            if ($error !== null && $first === null) {
                $first = self::fail('json: cannot unmarshal ' . $error . ' into field '
                    . ($record === '' ? '' : $record . '.') . $field . ' of type ' . $type);
            }
        }, $start, $end);
        if ($kind === 'null') {
            return;
        }
        if ($kind !== 'object') {
            throw self::fail('json: cannot unmarshal ' . $kind . ' into value of type '
                . ($record === '' ? 'object' : $record));
        }
        if ($first !== null) {
            throw $first;
        }
    }

    /**
     * The field a key binds to: the field of that exact name, else the first that
     * equals it without regard to letter case.
     *
     * @param array<string, string> $fields
     * @param array<string, string> $folded the field names in lower case => field
     */
    private static function field(string $key, array $fields, array $folded): ?string
    {
        if (isset($fields[$key])) {
            return $key;
        }
        $field = $folded[strtolower($key)] ?? null;
        if ($field !== null || preg_match('/[\x80-\xff]/', $key) !== 1) {
            return $field;
        }
        // The Kelvin sign and the long s fold onto ASCII letters.
        foreach ($fields as $name => $_) {
            if (self::equalFold($name, $key)) {
                return $name;
            }
        }
        return null;
    }

    /** A plain integer of the type's range (uint64 beyond PHP_INT_MAX saturates), else null. */
    private static function integer(string $t, string $type): ?int
    {
        if (preg_match($type === 'int64' ? '/^-?[0-9]+$/D' : '/^[0-9]+$/D', $t) !== 1) {
            return null;
        }
        $negative = $t[0] === '-';
        $digits = ltrim($negative ? substr($t, 1) : $t, '0');
        $limit = ['int64' => $negative ? '9223372036854775808' : '9223372036854775807',
            'uint32' => '4294967295', 'uint64' => '18446744073709551615'][$type];
        if (self::greater($digits, $limit)) {
            return null;
        }
        if ($type === 'uint64' && self::greater($digits, (string) PHP_INT_MAX)) {
            return PHP_INT_MAX;
        }
        if ($negative && $digits === '9223372036854775808') {
            return PHP_INT_MIN;
        }
        return (int) $t;
    }

    /** Compares two digit strings without leading zeros. */
    private static function greater(string $a, string $b): bool
    {
        return strlen($a) > strlen($b) || (strlen($a) === strlen($b) && strcmp($a, $b) > 0);
    }

    /**
     * Compares keys without regard to letter case: ASCII, plus the Kelvin sign for
     * 'k' and the long s for 's', which fold onto ASCII letters.
     */
    public static function equalFold(string $a, string $b): bool
    {
        $na = strlen($a);
        $nb = strlen($b);
        $i = 0;
        $j = 0;
        while ($i < $na && $j < $nb) {
            [$ca, $la] = self::foldAt($a, $i);
            [$cb, $lb] = self::foldAt($b, $j);
            if ($ca !== $cb) {
                return false;
            }
            // A folded multi-byte letter equals only the single ASCII letter; two
            // identical multi-byte sequences compare byte by byte.
            if ($la !== $lb && $la !== 1 && $lb !== 1) {
                return false;
            }
            $i += $la;
            $j += $lb;
        }
        return $i === $na && $j === $nb;
    }

    /** @return array{0: string, 1: int} */
    private static function foldAt(string $s, int $i): array
    {
        $c = $s[$i];
        if ($c >= 'A' && $c <= 'Z') {
            return [chr(ord($c) + 32), 1];
        }
        if ($c === "\xe2" && substr($s, $i, 3) === "\xe2\x84\xaa") {
            return ['k', 3];
        }
        if ($c === "\xc5" && substr($s, $i, 2) === "\xc5\xbf") {
            return ['s', 2];
        }
        return [$c, 1];
    }

    // ---- Writing --------------------------------------------------------------

    /** Quotes and escapes a string. */
    public static function quote(#[\SensitiveParameter] string $s): string
    {
        if (preg_match('/[^\x20-\x21\x23-\x25\x27-\x3b\x3d\x3f-\x5b\x5d-\x7f]/', $s) !== 1) {
            return '"' . $s . '"';
        }
        $out = '"';
        $n = strlen($s);
        for ($i = 0; $i < $n;) {
            $c = ord($s[$i]);
            if ($c < 0x80) {
                $out .= self::escapeByte($c);
                ++$i;
                continue;
            }
            $len = Utf8::sequenceLength($s, $i);
            if ($len === 0) {
                $out .= '\ufffd';
                ++$i;
            } elseif ($len === 3 && $c === 0xe2 && $s[$i + 1] === "\x80" && ($s[$i + 2] === "\xa8" || $s[$i + 2] === "\xa9")) {
                $out .= $s[$i + 2] === "\xa8" ? '\u2028' : '\u2029';
                $i += 3;
            } else {
                $out .= substr($s, $i, $len);
                $i += $len;
            }
        }
        return $out . '"';
    }

    private static function escapeByte(int $c): string
    {
        switch ($c) {
            case 0x22:
                return '\"';
            case 0x5c:
                return '\\\\';
            case 0x08:
                return '\b';
            case 0x0c:
                return '\f';
            case 0x0a:
                return '\n';
            case 0x0d:
                return '\r';
            case 0x09:
                return '\t';
        }
        if ($c < 0x20 || $c === 0x3c || $c === 0x3e || $c === 0x26) {
            return sprintf('\u%04x', $c);
        }
        return chr($c);
    }

    /**
     * Writes an object from already-encoded member values: compact (indent 0) or one
     * member per line at (depth + 1) * indent spaces, no line break after the brace.
     *
     * @param list<array{0: string, 1: string}> $members [key, encoded value]
     */
    public static function object(#[\SensitiveParameter] array $members, int $indent, int $depth = 0): string
    {
        if ($members === []) {
            return '{}';
        }
        // The members' lines, the text joined from them and the object around it.
        Memory::reserve(3 * array_sum(array_map(static fn (array $m): int => strlen($m[1]), $members)));
        if ($indent === 0) {
            $parts = [];
            foreach ($members as [$k, $v]) {
                $parts[] = self::quote($k) . ':' . $v;
            }
            return '{' . implode(',', $parts) . '}';
        }
        $pad = "\n" . str_repeat(' ', ($depth + 1) * $indent);
        $parts = [];
        foreach ($members as [$k, $v]) {
            $parts[] = $pad . self::quote($k) . ': ' . $v;
        }
        return '{' . implode(',', $parts) . "\n" . str_repeat(' ', $depth * $indent) . '}';
    }

    /**
     * Re-emits a JSON text in the given layout: compact (indent 0) or one member or
     * item per line, nested at (depth + 1) * indent spaces. Strings (keys too) and
     * numbers keep their exact source text, except that '<' '>' '&' and U+2028/U+2029
     * in them are escaped as everywhere else.
     *
     * @throws Qorm2Exception the reader's message for a text that is not JSON, or
     *         when PHP's memory_limit leaves no room for the result
     */
    public static function rewrite(string $text, int $indent, int $depth = 0): string
    {
        self::scan($text);
        Memory::reserve(2 * strlen($text)); // the pieces, then the text made of them
        $line = static fn (int $level): string => $indent > 0 ? "\n" . str_repeat(' ', $level * $indent) : '';
        $space = " \t\n\r";
        $parts = [];
        $level = $depth;
        $n = strlen($text);
        for ($i = strspn($text, $space); $i < $n; $i += strspn($text, $space, $i)) {
            $c = $text[$i];
            if ($c === '"') {
                $end = $i + 1;
                while (($end += strcspn($text, '"\\', $end)) < $n && $text[$end] === '\\') {
                    $end += 2;
                }
                $parts[] = self::rawString(substr($text, $i, $end + 1 - $i));
                $i = $end + 1;
            } elseif ($c === '{' || $c === '[') {
                $close = $c === '{' ? '}' : ']';
                $i += 1 + strspn($text, $space, $i + 1);
                if ($text[$i] === $close) {
                    $parts[] = $c . $close;
                    ++$i;
                } else {
                    $parts[] = $c . $line(++$level);
                }
            } elseif ($c === '}' || $c === ']') {
                $parts[] = $line(--$level) . $c;
                ++$i;
            } elseif ($c === ',') {
                $parts[] = ',' . $line($level);
                ++$i;
            } elseif ($c === ':') {
                $parts[] = $indent > 0 ? ': ' : ':';
                ++$i;
            } else {
                $length = strcspn($text, $space . ',]}', $i);
                $parts[] = substr($text, $i, $length);
                $i += $length;
            }
        }
        return implode('', $parts);
    }

    private static function rawString(string $raw): string
    {
        return strtr($raw, ['<' => '\u003c', '>' => '\u003e', '&' => '\u0026',
            "\xe2\x80\xa8" => '\u2028', "\xe2\x80\xa9" => '\u2029']);
    }
}
