// JSON forms of the control protocol's messages, as the desktop page reads them.
//
// Writer: one compact object per message, one member per field in tag order,
// every field always written; strings escaped by the JSON rules, doubles in the
// shortest form that reads back to the same value (non-finite ones as null),
// 64-bit integers as JSON integers, enums as their number, absent nested
// messages as null, repeated fields as arrays.
//
// Reader: DaemonSettings from a parsed JSON value (object with all twelve keys,
// others ignored, or an array of exactly twelve values in field order). A key
// repeated in the text is no error here: the parser has already kept its last
// value. Error texts:
//   missing field `signaling_port`
//   invalid length 11, expected struct DaemonSettings with 12 elements
//   invalid length 13, expected fewer elements in array
//   invalid type: string "8443", expected i32
//   invalid value: integer `4294967296`, expected i32
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <nlohmann/json.hpp>
#include <string>

#include "error.h"
#include "kavri.pb.h"

namespace kavri::proto {

// The JSON form of any message of the protocol.
std::string to_json(const google::protobuf::Message& message);

// A JSON array of DeviceInfo forms in list order ("[]" when empty): the body of
// the page's list of paired devices.
std::string to_json(const google::protobuf::RepeatedPtrField<kavri::DeviceInfo>& devices);

// Reads the DaemonSettings form; nothing is partly applied on error.
Result<kavri::DaemonSettings> daemon_settings_from_json(const nlohmann::json& value);

}  // namespace kavri::proto
