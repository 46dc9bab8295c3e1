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
    public static function read(#[\SensitiveParameter] string $text, string $xKey, string $mlKey): array
    {
        // Every member must be text (or null), as in a map of strings; the two wanted
        // are decoded, the others only checked.
        $x = '';
        $ml = '';
        $first = null;
        $kind = Json::scan($text, static function (string $key, array $value) use ($text, $xKey, $mlKey, &$x, &$ml, &$first): void {
            $isText = $value['kind'] === 'string';
            if (!$isText && $value['kind'] !== 'null' && $first === null) {
                $first = new Qorm2Exception('json: cannot unmarshal ' . $value['kind'] . ' into field key file.' . $key . ' of type string');
            }
            if ($key === $xKey) {
                Secret::wipe($x);
                $x = $isText ? Json::text($text, $value) : '';
            } elseif ($key === $mlKey) {
                Secret::wipe($ml);
                $ml = $isText ? Json::text($text, $value) : '';
            }
        });
        try {
            if ($kind !== 'object' && $kind !== 'null') {
                throw new Qorm2Exception('json: cannot unmarshal ' . $kind . ' into value of type key file');
            }
            if ($first !== null) {
                throw $first;
            }
            return [Base64::decode($x), Base64::decode($ml)];
        } finally {
            Secret::wipe($x);
            Secret::wipe($ml);
        }
    }

    /** @param array<string, string> $members */
    public static function write(#[\SensitiveParameter] array $members): string
    {
        ksort($members, SORT_STRING);
        $pairs = [];
        foreach ($members as $k => $v) {
            $pairs[] = [(string) $k, Json::quote($v)];
        }
        return Json::object($pairs, 2);
    }
}
