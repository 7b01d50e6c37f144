// What the keeper of the microphone's devices (mic_devices.h) reads in the
// output of `pactl subscribe`: one line per event, such as
// "Event 'remove' on sink #12". A line saying that a sink, a source or a
// module was removed may mean that the sound server lost a device of ours,
// so it counts as a loss; any other line (clients, sink inputs and source
// outputs coming and going, changes, new devices) does not.
//
// Pure: reads nothing but what it is given, holds no lock; one subscription's
// output is given to one PactlEventLines, on one thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kavri::sink {

// Whether one whole event line (without its '\n') says that a sink, a source
// or a module was removed.
bool is_removal_event(std::string_view line);

// Cuts a subscription's output, given in chunks as it is read, into lines.
// A line longer than kLineLimit is not one of pactl's event lines: it is
// dropped whatever it says. Text after the last '\n' waits for the next
// chunk (a subscription that ends there never completes it).
class PactlEventLines {
 public:
  static constexpr std::size_t kLineLimit = 512;

  // How many removal events (is_removal_event) the lines that `chunk`
  // completes hold.
  std::size_t removals_in(std::span<const char> chunk);

 private:
  std::string line_;  // at most kLineLimit bytes of the line read in part
  bool too_long_ = false;
};

}  // namespace kavri::sink
