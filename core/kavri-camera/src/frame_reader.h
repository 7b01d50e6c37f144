// Reads the daemon's frames from a descriptor: raw frames of a fixed size
// (an NV12 frame is its luma plane, then its interleaved chroma plane), no
// header, one after another.
#pragma once

#include <cstddef>
#include <functional>

#include "latest_frame.h"

namespace kavri::camera {

// Reads frames from `fd` until its input ends or a read fails, making each
// complete frame the latest in `latest` and then calling `on_frame`. A partial
// frame at the end is dropped. Reads as fast as the writer writes: nothing
// here waits for anyone but the writer.
void read_frames(int fd, LatestFrame& latest, const std::function<void()>& on_frame);

}  // namespace kavri::camera
