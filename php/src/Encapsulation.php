<?php

declare(strict_types=1);

namespace Qorm2;

use Qorm2\Internal\Secret;

/**
 * The result of a hybrid encapsulation: the two values to send to the recipient
 * (the ephemeral X25519 public key, 32 bytes, and the ML-KEM-1024 ciphertext, 1568
 * bytes) and the 32-byte shared key, which is wiped with the object.
 */
final class Encapsulation
{
    private string $sharedKey;

    public function __construct(
        public readonly string $ephemeralPublicKey,
        public readonly string $ciphertext,
        #[\SensitiveParameter] string $sharedKey,
    ) {
        $this->sharedKey = $sharedKey;
    }

    public function sharedKey(): string
    {
        return $this->sharedKey;
    }

    public function wipe(): void
    {
        Secret::wipe($this->sharedKey);
    }

    public function __destruct()
    {
        $this->wipe();
    }

    /** @return array<string, mixed> */
    public function __debugInfo(): array
    {
        return ['ephemeralPublicKey' => bin2hex($this->ephemeralPublicKey), 'ciphertext' => '(' . strlen($this->ciphertext) . ' bytes)', 'sharedKey' => '(secret)'];
    }
}
