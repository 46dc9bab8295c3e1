<?php

declare(strict_types=1);

namespace Qorm2\Internal;

use Qorm2\Qorm2Exception;

/**
 * Room under PHP's memory_limit. Running into the limit is a fatal error that no
 * caller can catch, so every allocation whose size follows the input is asked for
 * here first and refused with a Qorm2Exception when it would not fit.
 *
 * @internal
 */
final class Memory
{
    /**
     * Left free for the small allocations between two checks: the engine takes
     * memory from the system in 2 MiB chunks.
     */
    private const SLACK = 4 << 20;

    /** Requests below this size are not checked. */
    private const SMALL = 1 << 16;

    /** PHP's memory_limit in bytes, or 0 when there is none. */
    public static function limit(): int
    {
        $ini = trim((string) ini_get('memory_limit'));
        if ($ini === '' || $ini === '-1') {
            return 0;
        }
        $limit = @ini_parse_quantity($ini);
        return $limit > 0 ? $limit : 0;
    }

    /**
     * Makes sure that $bytes more can be allocated.
     *
     * @throws Qorm2Exception "cannot allocate N bytes (PHP's memory_limit leaves M)"
     */
    public static function reserve(int $bytes): void
    {
        if ($bytes < self::SMALL) {
            return; // the slack kept by every larger request covers it
        }
        $limit = self::limit();
        if ($limit === 0) {
            return;
        }
        $left = $limit - memory_get_usage(true) - self::SLACK;
        if ($bytes > $left) {
            throw new Qorm2Exception(sprintf("cannot allocate %d bytes (PHP's memory_limit leaves %d)", $bytes, max($left, 0)));
        }
    }

    /** The machine's memory that is available now (Linux: MemAvailable), or 0 when unknown. */
    public static function available(): int
    {
        $meminfo = @file_get_contents('/proc/meminfo');
        if (is_string($meminfo) && preg_match('/^MemAvailable:\s+(\d+) kB/m', $meminfo, $m) === 1) {
            return (int) $m[1] * 1024;
        }
        return 0;
    }

    /** The machine's memory in all (Linux: MemTotal), or 0 when unknown. */
    public static function total(): int
    {
        $meminfo = @file_get_contents('/proc/meminfo');
        if (is_string($meminfo) && preg_match('/^MemTotal:\s+(\d+) kB/m', $meminfo, $m) === 1) {
            return (int) $m[1] * 1024;
        }
        return 0;
    }
}
