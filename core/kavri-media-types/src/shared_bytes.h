// Immutable, reference-counted bytes: the payload of a media packet, a
// completed NAL unit, a frame plane. Copying a SharedBytes shares the bytes;
// nothing can change them once built, so they may cross threads freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace kavri {

class SharedBytes {
 public:
  // No bytes.
  SharedBytes() = default;

  // Takes the vector's storage over without copying the bytes; this is how a
  // growable buffer hands its bytes on.
  explicit SharedBytes(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

  // A new buffer holding a copy of `bytes`.
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  const std::uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size()}; }
  std::uint8_t operator[](std::size_t i) const { return (*bytes_)[i]; }

  // True when both share one buffer (not a comparison of contents).
  bool shares_with(const SharedBytes& other) const { return bytes_ == other.bytes_; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

}  // namespace kavri
