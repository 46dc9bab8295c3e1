<?php

declare(strict_types=1);

namespace Qorm2;

use Qorm2\Internal\Secret;

/** An ML-DSA-87 key pair: a 2592-byte public key and a 4896-byte secret key (wiped with the object). */
final class DsaKeyPair
{
    private string $secretKey;

    public function __construct(public readonly string $publicKey, #[\SensitiveParameter] string $secretKey)
    {
        $this->secretKey = $secretKey;
    }

    public function secretKey(): string
    {
        return $this->secretKey;
    }

    public function wipe(): void
    {
        Secret::wipe($this->secretKey);
    }

    public function __destruct()
    {
        $this->wipe();
    }

    /** @return array<string, mixed> */
    public function __debugInfo(): array
    {
        return ['publicKey' => '(' . strlen($this->publicKey) . ' bytes)', 'secretKey' => '(secret)'];
    }
}
