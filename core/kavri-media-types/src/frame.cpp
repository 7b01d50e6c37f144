/*
 * Builds black NV12 frames, with one freshly filled pair of planes per call.
 */
#include "frame.h"

#include <vector>

namespace kavri {

Nv12Frame Nv12Frame::new_empty(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t luma = width * height;
  Nv12Frame frame;
  frame.y_plane = SharedBytes(std::vector<std::uint8_t>(luma, 16));
  // Chroma holds half the luma bytes, rounded down: 3x3 gives 4.
  frame.uv_plane = SharedBytes(std::vector<std::uint8_t>(luma / 2, 128));
  frame.y_stride = width;
  frame.uv_stride = width;
  frame.width = width;
  frame.height = height;
  return frame;
}

}  // namespace kavri
