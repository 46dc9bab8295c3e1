<?php

declare(strict_types=1);

namespace Qorm2\Internal;

use Qorm2\Qorm2Exception;

/**
 * Whole-file reading and writing with errors worded like the program's ("open
 * key.sec.json: no such file or directory").
 *
 * @internal
 */
final class Files
{
    /** @throws Qorm2Exception "open <path>: <reason>", or when memory_limit leaves no room for the file */
    public static function read(string $path): string
    {
        if (is_dir($path)) {
            throw new Qorm2Exception('read ' . $path . ': is a directory');
        }
        $size = @filesize($path);
        if ($size !== false) {
            Memory::reserve($size);
        }
        $text = @file_get_contents($path);
        if ($text === false) {
            throw new Qorm2Exception('open ' . $path . ': ' . self::reason());
        }
        return $text;
    }

    /**
     * Writes a new key file: the text goes into a new file beside $path, created for
     * its owner alone, given $mode, synced, and only then linked to $path. The link
     * fails when anything exists there, a dangling symbolic link included, so no file
     * is ever replaced and no one ever sees half a key. Key files are linked into
     * place: the folder's file system must support hard links (not FAT).
     *
     * @throws Qorm2Exception "refusing to replace the existing key <path>: move it
     *         away first", or "create <path>: <reason>"
     */
    public static function writeNewKey(string $path, #[\SensitiveParameter] string $text, int $mode): void
    {
        if (file_exists($path) || is_link($path)) {
            throw self::exists($path);
        }
        $temp = dirname($path) . DIRECTORY_SEPARATOR . '.qorm2-key-' . bin2hex(random_bytes(8));
        // "x": created here and now (O_EXCL), never through a link; the umask makes it
        // 0600 from the start.
        $umask = umask(0077);
        try {
            $file = @fopen($temp, 'xb');
        } finally {
            umask($umask);
        }
        if ($file === false) {
            throw new Qorm2Exception('create ' . $path . ': ' . self::reason());
        }
        $linked = false;
        try {
            if (@fwrite($file, $text) !== strlen($text) || !fflush($file) || !@fsync($file)) {
                throw new Qorm2Exception('write ' . $path . ': ' . self::reason());
            }
            if ($mode !== 0600) {
                // chmod() goes by name: the name must still be this file (Windows
                // reports no inode for an open file, and has no mode to speak of).
                $named = @lstat($temp);
                $opened = fstat($file);
                $same = $named !== false && !is_link($temp)
                    && (PHP_OS_FAMILY === 'Windows' || ($named['ino'] === $opened['ino'] && $named['dev'] === $opened['dev']));
                if (!$same || !@chmod($temp, $mode)) {
                    throw new Qorm2Exception('create ' . $path . ': cannot set the mode of ' . $temp);
                }
            }
            if (!@link($temp, $path)) {
                if (file_exists($path) || is_link($path)) {
                    throw self::exists($path);
                }
                throw new Qorm2Exception('create ' . $path . ': ' . self::reason() . ' (key files are linked into place: the file system must support hard links)');
            }
            $linked = true;
        } finally {
            if (!$linked) {
                // What the file received goes before its name does.
                rewind($file);
                @fwrite($file, str_repeat("\0", strlen($text)));
                @fflush($file);
                @ftruncate($file, 0);
            }
            fclose($file);
            @unlink($temp);
        }
    }

    private static function exists(string $path): Qorm2Exception
    {
        return new Qorm2Exception('refusing to replace the existing key ' . $path . ': move it away first');
    }

    /** PHP's last warning, as the system's reason in lower case. */
    private static function reason(): string
    {
        $last = error_get_last()['message'] ?? 'failed';
        return strtolower(substr($last, (int) strrpos($last, ': ') + 2));
    }
}
