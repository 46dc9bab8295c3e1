<?php

declare(strict_types=1);

namespace Qorm2\Internal;

/**
 * Media-type sniffing as qorm2 does it: the WHATWG MIME Sniffing rules for an
 * unknown type (scriptable types allowed), in the order and with the result strings
 * of Go's net/http.DetectContentType, over at most the first 512 bytes.
 *
 * @internal
 */
final class MimeSniff
{
    private const HTML = 'text/html; charset=utf-8';

    /** [rule, pattern, mask, skip leading white space, type]; the first match decides. */
    private const SIGNATURES = [
        ['html', '<!DOCTYPE HTML', '', true, self::HTML],
        ['html', '<HTML', '', true, self::HTML],
        ['html', '<HEAD', '', true, self::HTML],
        ['html', '<SCRIPT', '', true, self::HTML],
        ['html', '<IFRAME', '', true, self::HTML],
        ['html', '<H1', '', true, self::HTML],
        ['html', '<DIV', '', true, self::HTML],
        ['html', '<FONT', '', true, self::HTML],
        ['html', '<TABLE', '', true, self::HTML],
        ['html', '<A', '', true, self::HTML],
        ['html', '<STYLE', '', true, self::HTML],
        ['html', '<TITLE', '', true, self::HTML],
        ['html', '<B', '', true, self::HTML],
        ['html', '<BODY', '', true, self::HTML],
        ['html', '<BR', '', true, self::HTML],
        ['html', '<P', '', true, self::HTML],
        ['html', '<!--', '', true, self::HTML],
        ['masked', '<?xml', '', true, 'text/xml; charset=utf-8'],
        ['masked', '%PDF-', '', false, 'application/pdf'],
        ['masked', '%!PS-Adobe-', '', false, 'application/postscript'],
        ['masked', "\xFE\xFF\x00\x00", "\xFF\xFF\x00\x00", false, 'text/plain; charset=utf-16be'],
        ['masked', "\xFF\xFE\x00\x00", "\xFF\xFF\x00\x00", false, 'text/plain; charset=utf-16le'],
        ['masked', "\xEF\xBB\xBF\x00", "\xFF\xFF\xFF\x00", false, 'text/plain; charset=utf-8'],
        ['masked', "\x00\x00\x01\x00", '', false, 'image/x-icon'],
        ['masked', "\x00\x00\x02\x00", '', false, 'image/x-icon'],
        ['masked', 'BM', '', false, 'image/bmp'],
        ['masked', 'GIF87a', '', false, 'image/gif'],
        ['masked', 'GIF89a', '', false, 'image/gif'],
        ['masked', "RIFF\x00\x00\x00\x00WEBPVP", "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", false, 'image/webp'],
        ['masked', "\x89PNG\r\n\x1A\n", '', false, 'image/png'],
        ['masked', "\xFF\xD8\xFF", '', false, 'image/jpeg'],
        ['masked', '.snd', '', false, 'audio/basic'],
        ['masked', "FORM\x00\x00\x00\x00AIFF", "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", false, 'audio/aiff'],
        ['masked', 'ID3', '', false, 'audio/mpeg'],
        ['masked', "OggS\x00", '', false, 'application/ogg'],
        ['masked', "MThd\x00\x00\x00\x06", '', false, 'audio/midi'],
        ['masked', "RIFF\x00\x00\x00\x00AVI ", "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", false, 'video/avi'],
        ['masked', "RIFF\x00\x00\x00\x00WAVE", "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", false, 'audio/wave'],
        ['mp4', '', '', false, 'video/mp4'],
        ['masked', "\x1A\x45\xDF\xA3", '', false, 'video/webm'],
        ['eot', '', '', false, 'application/vnd.ms-fontobject'],
        ['masked', "\x00\x01\x00\x00", '', false, 'font/ttf'],
        ['masked', 'OTTO', '', false, 'font/otf'],
        ['masked', 'ttcf', '', false, 'font/collection'],
        ['masked', 'wOFF', '', false, 'font/woff'],
        ['masked', 'wOF2', '', false, 'font/woff2'],
        ['masked', "\x1F\x8B\x08", '', false, 'application/x-gzip'],
        ['masked', "PK\x03\x04", '', false, 'application/zip'],
        ['masked', "Rar!\x1A\x07\x00", '', false, 'application/x-rar-compressed'],
        ['masked', "Rar!\x1A\x07\x01\x00", '', false, 'application/x-rar-compressed'],
        ['masked', "\x00asm", '', false, 'application/wasm'],
    ];

    public static function detect(#[\SensitiveParameter] string $data): string
    {
        $data = substr($data, 0, 512);
        $trimmed = substr($data, strspn($data, "\t\n\x0C\r "));
        foreach (self::SIGNATURES as [$rule, $pattern, $mask, $skipSpace, $type]) {
            $view = $skipSpace ? $trimmed : $data;
            if ($rule === 'html') {
                $len = strlen($pattern);
                if (strlen($view) >= $len + 1 && strtoupper(substr($view, 0, $len)) === $pattern
                    && self::htmlPrefixMatches($view, $pattern) && ($view[$len] === ' ' || $view[$len] === '>')) {
                    return $type;
                }
            } elseif ($rule === 'masked') {
                $len = strlen($pattern);
                if (strlen($view) >= $len && ($mask === '' ? substr($view, 0, $len) : (substr($view, 0, $len) & $mask)) === $pattern) {
                    return $type;
                }
            } elseif ($rule === 'mp4') {
                if (self::isMp4($view)) {
                    return $type;
                }
            } elseif (strlen($view) >= 36 && substr($view, 34, 2) === 'LP') {
                return $type; // Embedded OpenType: 34 bytes of anything, then "LP"
            }
        }
        if (strpbrk($data, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0B\x0E\x0F\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1C\x1D\x1E\x1F") === false) {
            return 'text/plain; charset=utf-8';
        }
        return 'application/octet-stream';
    }

    /** Letters compare by clearing bit 5 (so only a-z match A-Z); other bytes exactly. */
    private static function htmlPrefixMatches(#[\SensitiveParameter] string $view, string $pattern): bool
    {
        $len = strlen($pattern);
        for ($i = 0; $i < $len; ++$i) {
            $b = ord($view[$i]);
            $want = ord($pattern[$i]);
            if ($want >= 0x41 && $want <= 0x5A) {
                $b &= 0xDF;
            }
            if ($b !== $want) {
                return false;
            }
        }
        return true;
    }

    private static function isMp4(#[\SensitiveParameter] string $data): bool
    {
        $n = strlen($data);
        if ($n < 12) {
            return false;
        }
        $boxSize = unpack('N', $data)[1];
        if ($boxSize > $n || $boxSize % 4 !== 0 || substr($data, 4, 4) !== 'ftyp') {
            return false;
        }
        for ($at = 8; $at < $boxSize; $at += 4) {
            if ($at !== 12 && substr($data, $at, 3) === 'mp4') {
                return true;
            }
        }
        return false;
    }
}
