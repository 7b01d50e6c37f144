// Messages a signaling session may carry to the phone. The session registry
// queues and re-broadcasts them; no part of the daemon creates or reads one yet.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kavri::net {

struct RequestKeyframe {};
struct SetTargetBitrate {
  std::uint32_t bitrate_bps = 0;
};
struct SwitchCamera {
  std::string facing;
};
struct SetLens {
  std::string lens;
};
struct SetTorch {
  bool on = false;
};

using ControlMessage = std::variant<RequestKeyframe, SetTargetBitrate, SwitchCamera, SetLens, SetTorch>;

}  // namespace kavri::net
