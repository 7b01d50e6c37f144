// A video frame in NV12 layout: an 8-bit luma plane of width x height bytes,
// then one plane of interleaved chroma pairs (U, V) at half resolution both
// ways, width x height / 2 bytes. Rows are packed: both strides equal the width.
//
// The planes are immutable shared buffers, so a frame is cheap to copy and
// several frames may share one pair of planes (the decoder shares one black
// frame per size instead of filling a new one for every unit).
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared_bytes.h"

namespace kavri {

struct Nv12Frame {
  SharedBytes y_plane;
  SharedBytes uv_plane;
  std::size_t y_stride = 0;
  std::size_t uv_stride = 0;
  std::int64_t pts_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // A black frame (limited range: luma 16, chroma 128), pts 0. The luma size
  // is width * height in 32 bits and must fit; the chroma size is half of it,
  // rounded down.
  static Nv12Frame new_empty(std::uint32_t width, std::uint32_t height);
};

}  // namespace kavri
