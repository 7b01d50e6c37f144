// Pairing codes: the six characters a user reads off the desktop and types
// into the phone, made for an offer and read back from what was typed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::net {

// The 32 characters a pairing code is drawn from (no 0, 1, I, O).
inline constexpr std::string_view kPairingCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// Gives the code of each new offer: six characters of kPairingCodeAlphabet,
// a space after the third ("ABC DEF").
using PairingCodeSource = std::function<std::string()>;

// The codes of the daemon's offers: every character drawn uniformly from
// kPairingCodeAlphabet with the operating system's random source (which not
// working aborts the process: no secure code can be made without it).
// Thread-safe.
std::string random_pairing_code();

// Typed input as it is compared with a code: surrounding Unicode white space
// trimmed, inner U+0020 removed (no other space), upper-cased by Unicode's
// full mapping. Empty when the result would not be ASCII, which no code is,
// or when the input is not well-formed UTF-8: such input matches no code.
std::optional<std::string> normalise_typed_code(std::string_view input);

}  // namespace kavri::net
