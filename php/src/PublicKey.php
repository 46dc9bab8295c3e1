<?php

declare(strict_types=1);

namespace Qorm2;

use Qorm2\Internal\Base64;
use Qorm2\Internal\Files;
use Qorm2\Internal\KeyFile;

/**
 * A recipient's hybrid public key: X25519 (32 bytes) and ML-KEM-1024 (1568 bytes),
 * as in a ".pub.json" file. Lengths are checked by the program when you encapsulate.
 */
final class PublicKey
{
    public function __construct(public readonly string $x25519, public readonly string $mlkem1024)
    {
    }

    /** @throws Qorm2Exception when the file cannot be read, or as fromJson() */
    public static function fromFile(string $path): self
    {
        return new self(...KeyFile::read(Files::read($path), 'x25519_pub_b64', 'mlkem1024_pub_b64'));
    }

    /**
     * Reads "x25519_pub_b64" and "mlkem1024_pub_b64" (exact keys; a missing member is
     * empty); "suite" and other members are ignored.
     *
     * @throws Qorm2Exception the JSON reader's or the base64 decoder's message
     */
    public static function fromJson(string $json): self
    {
        return new self(...KeyFile::read($json, 'x25519_pub_b64', 'mlkem1024_pub_b64'));
    }

    /**
     * Writes the ".pub.json" file as `qorm2 pq-keygen -out` does (mode 0644), whole or
     * not at all, and never over an existing file.
     *
     * @throws Qorm2Exception "refusing to replace the existing key <path>: move it
     *         away first", or "create <path>: <reason>"
     */
    public function writeFile(string $path): void
    {
        Files::writeNewKey($path, $this->toJson(), 0644);
    }

    /** The ".pub.json" document, byte for byte as `qorm2 pq-keygen` writes it. */
    public function toJson(): string
    {
        return KeyFile::write(['suite' => KeyFile::SUITE, 'x25519_pub_b64' => Base64::encode($this->x25519),
            'mlkem1024_pub_b64' => Base64::encode($this->mlkem1024)]);
    }
}
