// Comparison of secrets (pairing tokens and codes) whose running time does
// not tell an attacker how much of a guess was right.
#pragma once

#include <string_view>

namespace kavri::net {

// True when `a` and `b` are equal. The running time depends only on the
// lengths, never on where the texts first differ: the lengths of the token
// and of the code are not secret.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kavri::net
