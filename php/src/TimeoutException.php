<?php

declare(strict_types=1);

namespace Qorm2;

/** The program did not answer within the timeout; it has been killed. */
class TimeoutException extends Qorm2Exception
{
}
