/*
 * Reads fixed-size raw frames from a descriptor into one reused buffer, publishing each complete
 * frame to `latest` and then calling `on_frame`.
 */
#include "frame_reader.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kavri::camera {

void read_frames(int fd, LatestFrame& latest, const std::function<void()>& on_frame) {
  std::vector<std::uint8_t> frame(latest.frame_bytes());
  std::size_t filled = 0;
  while (true) {
    const ssize_t n = ::read(fd, frame.data() + filled, frame.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a failed read returns at once, dropping any partial frame.
    if (n <= 0) return;
    filled += static_cast<std::size_t>(n);
    if (filled < frame.size()) continue;
    latest.publish(frame);
    filled = 0;
    on_frame();
  }
}

}  // namespace kavri::camera
