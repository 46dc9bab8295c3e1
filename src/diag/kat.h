// Known-answer checks of the primitives: a round trip cannot catch a cipher that
// is wrong in a symmetric way, a fixed vector can.
#pragma once

#include "platform/error.h"

namespace qorm2 {

// runKnownAnswerTests checks one fixed vector per primitive and fails with
// "<name> known-answer test failed" at the first mismatch.
[[nodiscard]] Status runKnownAnswerTests();

}  // namespace qorm2
