<?php

declare(strict_types=1);

namespace Qorm2\Internal;

use Qorm2\Qorm2Exception;

/**
 * The hybrid key files that `qorm2 pq-keygen -out` writes: a JSON object of text
 * values, members in ascending byte order of their keys, two-space indentation, no
 * line break after the closing brace.
 *
 * @internal
 */
final class KeyFile
{
    public const SUITE = 'NSA-CNSA-2.0-HYBRID';

    /**
     * Reads two members by exact, case-sensitive key (the last occurrence wins; a
     * missing or null member is empty) and decodes them from base64.
     *
     * @return array{0: string, 1: string}
     * @throws Qorm2Exception the JSON reader's or the decoder's message
     */
    public static function read(string $text, string $xKey, string $mlKey): array
    {
        $root = Json::parse($text);
        // Every member is bound as text so that a non-object or a non-text value is
        // refused in the reader's words.
        $fields = [];
        if ($root['kind'] === 'object') {
            foreach ($root['members'] as [$key]) {
                $fields[$key] = 'string';
            }
        }
        $scratch = [];
        Json::bind($text, $root, $fields, 'key file', $scratch);
        $x = '';
        $ml = '';
        foreach ($root['members'] ?? [] as [$key, , , $value]) {
            $v = $value['kind'] === 'string' ? $value['text'] : '';
            if ($key === $xKey) {
                $x = $v;
            }
            if ($key === $mlKey) {
                $ml = $v;
            }
        }
        return [Base64::decode($x), Base64::decode($ml)];
    }

    /** @param array<string, string> $members */
    public static function write(array $members): string
    {
        ksort($members, SORT_STRING);
        $pairs = [];
        foreach ($members as $k => $v) {
            $pairs[] = [(string) $k, Json::quote($v)];
        }
        return Json::object($pairs, 2);
    }
}
