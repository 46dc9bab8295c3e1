<?php

declare(strict_types=1);

namespace Qorm2\Internal;

/**
 * UTF-8 helpers shared by the JSON reader and writer.
 *
 * @internal
 */
final class Utf8
{
    /**
     * The length of the well-formed sequence at $i (1 to 4), or 0 when the byte
     * there starts none. Overlong forms, surrogates and values above U+10FFFF are
     * not well-formed.
     */
    public static function sequenceLength(#[\SensitiveParameter] string $s, int $i): int
    {
        $c = ord($s[$i]);
        if ($c < 0x80) {
            return 1;
        }
        $n = strlen($s);
        $cont = static function (int $k, int $lo = 0x80, int $hi = 0xbf) use ($s, $i, $n): bool {
            if ($i + $k >= $n) {
                return false;
            }
            $b = ord($s[$i + $k]);
            return $b >= $lo && $b <= $hi;
        };
        if ($c >= 0xc2 && $c <= 0xdf) {
            return $cont(1) ? 2 : 0;
        }
        if ($c === 0xe0) {
            return $cont(1, 0xa0) && $cont(2) ? 3 : 0;
        }
        if (($c >= 0xe1 && $c <= 0xec) || $c === 0xee || $c === 0xef) {
            return $cont(1) && $cont(2) ? 3 : 0;
        }
        if ($c === 0xed) {
            return $cont(1, 0x80, 0x9f) && $cont(2) ? 3 : 0;
        }
        if ($c === 0xf0) {
            return $cont(1, 0x90) && $cont(2) && $cont(3) ? 4 : 0;
        }
        if ($c >= 0xf1 && $c <= 0xf3) {
            return $cont(1) && $cont(2) && $cont(3) ? 4 : 0;
        }
        if ($c === 0xf4) {
            return $cont(1, 0x80, 0x8f) && $cont(2) && $cont(3) ? 4 : 0;
        }
        return 0;
    }

    /** Replaces each byte that starts no well-formed sequence with U+FFFD. */
    public static function scrub(#[\SensitiveParameter] string $s): string
    {
        if (preg_match('//u', $s) === 1) {
            return $s;
        }
        $out = '';
        $n = strlen($s);
        for ($i = 0; $i < $n;) {
            $len = self::sequenceLength($s, $i);
            if ($len === 0) {
                $out .= "\xef\xbf\xbd";
                ++$i;
            } else {
                $out .= substr($s, $i, $len);
                $i += $len;
            }
        }
        return $out;
    }

    public static function encode(int $r): string
    {
        if ($r < 0x80) {
            return chr($r);
        }
        if ($r < 0x800) {
            return chr(0xc0 | ($r >> 6)) . chr(0x80 | ($r & 0x3f));
        }
        if ($r < 0x10000) {
            return chr(0xe0 | ($r >> 12)) . chr(0x80 | (($r >> 6) & 0x3f)) . chr(0x80 | ($r & 0x3f));
        }
        return chr(0xf0 | ($r >> 18)) . chr(0x80 | (($r >> 12) & 0x3f)) . chr(0x80 | (($r >> 6) & 0x3f))
            . chr(0x80 | ($r & 0x3f));
    }

    /**
     * Text from a file made safe to print, as the program shows it: C0 controls
     * and DEL as \x1b, C1 controls written in UTF-8 as \u009b, bytes 0x80 to 0x9f
     * that start no well-formed sequence as \x9b; everything else unchanged.
     */
    public static function escapeControls(string $text): string
    {
        $out = '';
        $n = strlen($text);
        $i = 0;
        while ($i < $n) {
            $c = ord($text[$i]);
            if ($c < 0x20 || $c === 0x7f) {
                $out .= sprintf('\\x%02x', $c);
                $i++;
                continue;
            }
            if ($c < 0x80) {
                $out .= $text[$i];
                $i++;
                continue;
            }
            $len = self::sequenceLength($text, $i);
            if ($len === 2 && $c === 0xc2 && ord($text[$i + 1]) <= 0x9f) {
                $out .= sprintf('\\u00%02x', ord($text[$i + 1]));
                $i += 2;
            } elseif ($len > 0) {
                $out .= substr($text, $i, $len);
                $i += $len;
            } else {
                $out .= $c <= 0x9f ? sprintf('\\x%02x', $c) : $text[$i];
                $i++;
            }
        }
        return $out;
    }
}
