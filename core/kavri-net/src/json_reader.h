// Reading JSON text from outside (request bodies, the paired-device file) into
// a value, in time linear in the text, while noticing keys that repeat inside
// one object (the resulting value keeps only the last of them).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace kavri::net {

// Called once for every key that occurs a second (or later) time in the same
// object; `depth` is the number of objects and arrays around the key (1 for a
// key of the outermost object).
using RepeatedKeyHook = std::function<void(std::size_t depth, const std::string& key)>;

// Called once for each member of the outermost object (when that is an
// object) as soon as its value is complete, also for a value that a later
// repeated key replaces.
using OuterMemberHook = std::function<void(const std::string& key, const nlohmann::json& value)>;

// The value of `text` (one JSON value, nothing but white space after it), or
// the error whose message is exactly the text of the exception that
// nlohmann::json::parse would throw for the same input.
Result<nlohmann::json> read_json(std::string_view text, const RepeatedKeyHook& on_repeated_key = {},
                                 const OuterMemberHook& on_outer_member = {});

}  // namespace kavri::net
