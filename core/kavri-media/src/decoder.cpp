/*
 * Implements the two decoders declared alongside. The software decoder copies a black frame it
 * builds lazily and stamps the given pts on the copy. The resilient decoder sends each unit to the
 * primary until a second failure in a row, then moves to the fallback permanently.
 */
#include "decoder.h"

#include <utility>

#include "logging.h"

namespace kavri::media {

SoftwareVideoDecoder::SoftwareVideoDecoder(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height) {}

Result<std::optional<Nv12Frame>> SoftwareVideoDecoder::decode(std::span<const std::uint8_t>,
                                                                    std::int64_t pts_us) {
  ++frames_decoded_;
  // Built on the first call only and copied on every later call, so each frame has the size fixed
  // at construction.
  if (!black_) black_ = Nv12Frame::new_empty(width_, height_);
  Nv12Frame frame = *black_;
  frame.pts_us = pts_us;
  return std::optional<Nv12Frame>(std::move(frame));
}

ResilientVideoDecoder::ResilientVideoDecoder(std::unique_ptr<VideoDecoder> primary,
                                             std::unique_ptr<VideoDecoder> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

Result<std::optional<Nv12Frame>> ResilientVideoDecoder::decode(std::span<const std::uint8_t> unit,
                                                                     std::int64_t pts_us) {
  if (using_fallback_) return fallback_->decode(unit, pts_us);
  auto decoded = primary_->decode(unit, pts_us);
  if (decoded.ok()) {
    // Any success ends a failure run, so the sequence fail, succeed, fail never switches.
    consecutive_failures_ = 0;
    return decoded;
  }
  ++consecutive_failures_;
  auto log = logging::logger("kavri_media::decoder");
  log->warn("Primary decoder error ({}/2): {}", consecutive_failures_, decoded.error().message());
  // A lone failure goes back to the caller as is; only the second failure in a row switches.
  if (consecutive_failures_ == 1) return decoded;
  log->error("Primary decoder failed twice. Switching to software decoder fallback.");
  using_fallback_ = true;
  // The fallback is reset before its first decode and is then given the same unit the primary just
  // failed on, so that unit is not lost.
  fallback_->reset();
  return fallback_->decode(unit, pts_us);
}

}  // namespace kavri::media
