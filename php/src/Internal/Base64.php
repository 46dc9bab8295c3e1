<?php

declare(strict_types=1);

namespace Qorm2\Internal;

use Qorm2\Qorm2Exception;

/**
 * Standard base64 (RFC 4648, "=" padding) with the program's decoder rules: CR and
 * LF are skipped anywhere, padding is required, the bits after the last whole byte
 * may be anything, and a fault is reported as "illegal base64 data at input byte N".
 *
 * @internal
 */
final class Base64
{
    private const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

    /** @throws Qorm2Exception when PHP's memory_limit leaves no room for the text */
    public static function encode(#[\SensitiveParameter] string $data): string
    {
        Memory::reserve(intdiv(strlen($data) + 2, 3) * 4);
        return base64_encode($data);
    }

    /**
     * @throws Qorm2Exception "illegal base64 data at input byte N", or when PHP's
     *         memory_limit leaves no room for the bytes
     */
    public static function decode(#[\SensitiveParameter] string $text): string
    {
        // Built-in scans only: a multi-megabyte text costs about a memory read.
        $clean = $text;
        $breaks = strpos($text, "\n") !== false || strpos($text, "\r") !== false;
        Memory::reserve(intdiv(strlen($text), 4) * 3 + ($breaks ? strlen($text) : 0));
        if ($breaks) {
            $clean = str_replace(["\r", "\n"], '', $text);
        }
        $n = strlen($clean);
        if ($n % 4 === 0) {
            $body = preg_match('~[^A-Za-z0-9+/]~', $clean, $m, PREG_OFFSET_CAPTURE) === 1 ? $m[0][1] : $n;
            $pad = $n - $body;
            if ($pad === 0 || ($pad <= 2 && substr($clean, $body) === str_repeat('=', $pad))) {
                $out = base64_decode($clean, true);
                if ($breaks) {
                    Secret::wipe($clean);
                }
                if (is_string($out)) {
                    return $out;
                }
            }
        }
        throw new Qorm2Exception('illegal base64 data at input byte ' . self::faultOffset($text));
    }

    /**
     * Where the decoder stops on a text it refuses: offsets count every character,
     * line breaks included; a text that ends inside a group reports the offset
     * reached less the alphabet characters already taken for that group.
     */
    private static function faultOffset(#[\SensitiveParameter] string $s): int
    {
        $n = strlen($s);
        $si = 0;
        for (;;) {
            $taken = 0;
            while ($taken < 4) {
                if ($si === $n) {
                    return $si - $taken; // a text ending on a group boundary decodes
                }
                $c = $s[$si++];
                if (strpos(self::ALPHABET, $c) !== false) {
                    ++$taken;
                    continue;
                }
                if ($c === "\r" || $c === "\n") {
                    continue;
                }
                if ($c !== '=' || $taken < 2) {
                    return $si - 1;
                }
                if ($taken === 2) {
                    while ($si < $n && ($s[$si] === "\r" || $s[$si] === "\n")) {
                        ++$si;
                    }
                    if ($si === $n) {
                        return $n;
                    }
                    if ($s[$si] !== '=') {
                        return $si - 1;
                    }
                    ++$si;
                }
                while ($si < $n && ($s[$si] === "\r" || $s[$si] === "\n")) {
                    ++$si;
                }
                return $si; // text after the padding (the decodable case never gets here)
            }
        }
    }
}
