// Video decoders. No codec is used: SoftwareVideoDecoder answers every unit
// with a black frame of its configured size. ResilientVideoDecoder puts a
// fallback behind a primary decoder and switches to it for good after two
// consecutive primary failures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "error.h"
#include "frame.h"

namespace kavri::media {

// Owned through a unique_ptr; may move to another thread with its owner.
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  virtual const std::string& name() const = 0;
  // Decodes one NAL unit (Annex B form). Success may hold no frame.
  virtual Result<std::optional<Nv12Frame>> decode(std::span<const std::uint8_t> unit, std::int64_t pts_us) = 0;
  virtual bool is_hardware_accelerated() const = 0;
  virtual void reset() = 0;
};

class SoftwareVideoDecoder final : public VideoDecoder {
 public:
  SoftwareVideoDecoder(std::uint32_t width, std::uint32_t height);

  const std::string& name() const override { return name_; }
  // Never fails and always holds a black frame of the configured size with the
  // given pts; the unit's bytes are not looked at. The frames share one pair
  // of black planes (they are immutable), filled once on the first decode, so
  // a decoder that never decodes (the fallback, an idle daemon's) holds none.
  Result<std::optional<Nv12Frame>> decode(std::span<const std::uint8_t> unit, std::int64_t pts_us) override;
  bool is_hardware_accelerated() const override { return false; }
  // Sets frames_decoded back to 0.
  void reset() override { frames_decoded_ = 0; }

  std::uint64_t frames_decoded() const { return frames_decoded_; }

 private:
  std::string name_ = "Software (OpenH264/CPU)";
  std::uint64_t frames_decoded_ = 0;
  std::uint32_t width_;
  std::uint32_t height_;
  std::optional<Nv12Frame> black_;
};

class ResilientVideoDecoder {
 public:
  ResilientVideoDecoder(std::unique_ptr<VideoDecoder> primary, std::unique_ptr<VideoDecoder> fallback);

  // The primary's result, until it has failed twice in a row: the first
  // failure of a run is returned (and logged); on the second the wrapper
  // switches to the fallback for good, resets it and returns its result for
  // the same unit. Fallback errors are returned unchanged.
  Result<std::optional<Nv12Frame>> decode(std::span<const std::uint8_t> unit, std::int64_t pts_us);

  bool using_fallback() const { return using_fallback_; }

 private:
  std::unique_ptr<VideoDecoder> primary_;
  std::unique_ptr<VideoDecoder> fallback_;
  std::uint32_t consecutive_failures_ = 0;
  bool using_fallback_ = false;
};

}  // namespace kavri::media
