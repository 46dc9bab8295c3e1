<?php

declare(strict_types=1);

namespace Qorm2;

/**
 * Every failure of this library. The message is qorm2's own wherever the program
 * has one for the same fault (for example "authentication failed: invalid key,
 * passphrase, or tampered ciphertext").
 */
class Qorm2Exception extends \RuntimeException
{
}
