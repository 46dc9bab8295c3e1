<?php

declare(strict_types=1);

namespace Qorm2\Internal;

use Qorm2\Qorm2Exception;

/**
 * Whole-file reading with errors worded like the program's ("open key.sec.json: no
 * such file or directory").
 *
 * @internal
 */
final class Files
{
    /** @throws Qorm2Exception */
    public static function read(string $path): string
    {
        if (is_dir($path)) {
            throw new Qorm2Exception('read ' . $path . ': is a directory');
        }
        $text = @file_get_contents($path);
        if ($text === false) {
            $last = error_get_last()['message'] ?? 'cannot read';
            $reason = strtolower(substr($last, (int) strrpos($last, ': ') + 2));
            throw new Qorm2Exception('open ' . $path . ': ' . $reason);
        }
        return $text;
    }
}
