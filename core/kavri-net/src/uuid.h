// Random identifiers: session ids and pairing tokens.
#pragma once

#include <string>

namespace kavri::net {

// A random (version 4) UUID as 36-character lowercase hyphenated text, drawn
// from the operating system's random source. Thread-safe.
std::string new_uuid_v4();

}  // namespace kavri::net
