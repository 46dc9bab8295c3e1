<?php

declare(strict_types=1);

namespace Qorm2;

/**
 * The program answered {"ok":false}: the message is its "error" text, for example
 * "invalid X25519 public key length" or "wrong size for ciphertext".
 */
class OperationRefusedException extends Qorm2Exception
{
}
