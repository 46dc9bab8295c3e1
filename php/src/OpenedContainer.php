<?php

declare(strict_types=1);

namespace Qorm2;

use Qorm2\Internal\Secret;

/**
 * An opened container: the plaintext and the metadata record. The plaintext is
 * wiped when the object goes away or on wipe(); take a copy with plaintext() if
 * you need it longer.
 */
final class OpenedContainer
{
    private string $plaintext;

    public function __construct(#[\SensitiveParameter] string $plaintext, public readonly Meta $meta)
    {
        $this->plaintext = $plaintext;
    }

    public function plaintext(): string
    {
        return $this->plaintext;
    }

    public function wipe(): void
    {
        Secret::wipe($this->plaintext);
    }

    public function __destruct()
    {
        $this->wipe();
    }

    /** @return array<string, mixed> */
    public function __debugInfo(): array
    {
        return ['plaintext' => '(' . strlen($this->plaintext) . ' bytes)', 'meta' => $this->meta];
    }
}
