// POST /pair: a phone presents the code or token the desktop showed it, with
// its own identity, and gets a small JSON verdict.
//
// Request: a JSON object with the five string members of PairRequest (others
// are ignored). Rejections before the pairing manager is asked, as plain text:
//   415 "Expected request with `Content-Type: application/json`" when the
//       Content-Type is missing or not application/json or application/*+json;
//   400 "Failed to parse the request body as JSON: " + the reader's detail;
//   422 "Failed to deserialize the JSON body into the target type: " + a
//       detail naming the key (missing, not a string, given twice, or a
//       device_id, device_name, platform or fingerprint longer than
//       kMaxPairTextBytes, with that limit), or saying that the body is not
//       an object.
// Verdict (Content-Type application/json, compact PairResponse):
//   200 {"success":true,"message":"Device paired successfully"}
//   401 {"success":false,"message":<the pairing manager's error text>}
//   429 {"success":false,"message":<the error's text>} for an error of kind
//       ErrorKind::kLimitReached: the client's address has used up its
//       failed attempts on the open offer (kTooManyPairingAttempts).
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "pairing.h"
#include "router.h"

namespace kavri::net {

// The longest device_id, device_name, platform and fingerprint a pairing may
// store, in bytes of UTF-8. They are kept for good in the paired-device file;
// the first three are also listed with every ListPairedDevices reply and
// shown on one line. A phone's name, and a key's fingerprint as text, fit
// many times over.
inline constexpr std::size_t kMaxPairTextBytes = 256;

struct PairRequest {
  std::string code_or_token;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string fingerprint;
};

struct PairResponse {
  bool success = false;
  std::string message;
};

// The compact JSON form {"success":..,"message":..}.
std::string to_json(const PairResponse& response);

// The decoded request, or the rejection reply (415, 400 or 422).
std::variant<PairRequest, HttpResponse> extract_pair_request(const HttpRequest& request);

// `client` is the sender's address, which the attempt limit counts by.
HttpResponse handle_pairing(PairingManager& pairing_manager, const HttpRequest& request,
                            const std::string& client = {});

}  // namespace kavri::net
