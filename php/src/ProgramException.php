<?php

declare(strict_types=1);

namespace Qorm2;

/**
 * The qorm2 program could not be started, or it did not answer as the protocol
 * says (a crash, output on standard error, an answer that is not one JSON line, an
 * exit status that does not fit the answer).
 */
class ProgramException extends Qorm2Exception
{
}
