<?php

declare(strict_types=1);

namespace Qorm2;

use Qorm2\Internal\Base64;
use Qorm2\Internal\Files;
use Qorm2\Internal\KeyFile;
use Qorm2\Internal\Secret;

/**
 * A recipient's hybrid secret key: X25519 (32 bytes, unclamped) and ML-KEM-1024
 * (3168 bytes), as in a ".sec.json" file. Both are wiped with the object.
 */
final class SecretKey
{
    private string $x25519;
    private string $mlkem1024;

    public function __construct(#[\SensitiveParameter] string $x25519, #[\SensitiveParameter] string $mlkem1024)
    {
        $this->x25519 = $x25519;
        $this->mlkem1024 = $mlkem1024;
    }

    /** @throws Qorm2Exception when the file cannot be read, or as fromJson() */
    public static function fromFile(string $path): self
    {
        $text = Files::read($path);
        try {
            return self::fromJson($text);
        } finally {
            Secret::wipe($text);
        }
    }

    /**
     * Reads "x25519_sec_b64" and "mlkem1024_sec_b64" (exact keys; a missing member is
     * empty); "suite" and other members are ignored.
     *
     * @throws Qorm2Exception the JSON reader's or the base64 decoder's message
     */
    public static function fromJson(#[\SensitiveParameter] string $json): self
    {
        return new self(...KeyFile::read($json, 'x25519_sec_b64', 'mlkem1024_sec_b64'));
    }

    public function x25519(): string
    {
        return $this->x25519;
    }

    public function mlkem1024(): string
    {
        return $this->mlkem1024;
    }

    /** The ".sec.json" document, byte for byte as `qorm2 pq-keygen` writes it. */
    public function toJson(): string
    {
        return KeyFile::write(['suite' => KeyFile::SUITE, 'x25519_sec_b64' => Base64::encode($this->x25519),
            'mlkem1024_sec_b64' => Base64::encode($this->mlkem1024)]);
    }

    /**
     * Writes the ".sec.json" file, byte for byte as `qorm2 pq-keygen -out` writes it:
     * created with mode 0600 from the start, whole or not at all, and never over an
     * existing file (the folder's file system must support hard links).
     *
     * @throws Qorm2Exception "refusing to replace the existing key <path>: move it
     *         away first", or "create <path>: <reason>"
     */
    public function writeFile(string $path): void
    {
        $text = $this->toJson();
        try {
            Files::writeNewKey($path, $text, 0600);
        } finally {
            Secret::wipe($text);
        }
    }

    public function wipe(): void
    {
        Secret::wipe($this->x25519);
        Secret::wipe($this->mlkem1024);
    }

    public function __destruct()
    {
        $this->wipe();
    }

    /** @return array<string, string> */
    public function __debugInfo(): array
    {
        return ['x25519' => '(secret)', 'mlkem1024' => '(secret)'];
    }
}
