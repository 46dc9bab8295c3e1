<?php

declare(strict_types=1);

namespace Qorm2;

/**
 * A hybrid key pair (X25519 + ML-KEM-1024) from Coprocessor::keygenKem(). Its two
 * halves are the objects that Bundle uses; write them with toJson() to get the same
 * key files that `qorm2 pq-keygen -out` writes.
 */
final class KemKeyPair
{
    public function __construct(public readonly PublicKey $publicKey, public readonly SecretKey $secretKey)
    {
    }
}
