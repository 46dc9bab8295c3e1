<?php

declare(strict_types=1);

namespace Qorm2\Internal;

/**
 * Wiping secrets as far as PHP lets us: sodium_memzero overwrites a string's bytes
 * when no other variable shares them (PHP copies on write, so copies handed out
 * earlier keep their own bytes), and leaves the variable empty.
 *
 * @internal
 */
final class Secret
{
    public static function wipe(#[\SensitiveParameter] ?string &$s): void
    {
        if (is_string($s) && $s !== '') {
            sodium_memzero($s);
        }
        $s = '';
    }
}
