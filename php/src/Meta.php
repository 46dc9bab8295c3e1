<?php

declare(strict_types=1);

namespace Qorm2;

/** The metadata record sealed with a file: its name, media type, size and time of sealing. */
final class Meta
{
    public function __construct(
        public readonly string $filename,
        public readonly string $mime,
        public readonly int $origSize,
        public readonly int $ts,
    ) {
    }
}
