/*
 * Keeps two arrays indexed by slot: buffers_ records which handle has each slot (null when free),
 * and held_ records whether the program holds it. It also keeps whether a frame was sent since the
 * last reset, and when. add, remove and clear change which slots are in use, taken_back and sent
 * flip held_, and left_over_at weighs held() against that record.
 */
#include "buffer_ledger.h"

#include <algorithm>

namespace kavri::camera {

std::optional<std::uint32_t> BufferLedger::add(Buffer buffer) {
  sent_since_linked_ = false;
  // The first null entry is the free slot, so the lowest freed slot is reused first.
  const auto free = std::find(buffers_.begin(), buffers_.end(), nullptr);
  if (free == buffers_.end()) return std::nullopt;
  const auto slot = std::uint32_t(free - buffers_.begin());
  *free = buffer;
  held_[slot] = false;  // PipeWire's until taken back
  return slot;
}

std::optional<std::uint32_t> BufferLedger::remove(Buffer buffer) {
  const auto slot = slot_of(buffer);
  if (!slot) return std::nullopt;
  buffers_[*slot] = nullptr;
  held_[*slot] = false;
  return slot;
}

void BufferLedger::clear() {
  buffers_.fill(nullptr);
  held_.fill(false);
}

std::optional<std::uint32_t> BufferLedger::slot_of(Buffer buffer) const {
  // Without this, null would match a free slot.
  if (buffer == nullptr) return std::nullopt;
  const auto it = std::find(buffers_.begin(), buffers_.end(), buffer);
  if (it == buffers_.end()) return std::nullopt;
  return std::uint32_t(it - buffers_.begin());
}

BufferLedger::Buffer BufferLedger::held_buffer(std::uint32_t slot) const {
  return held_[slot] ? buffers_[slot] : nullptr;
}

bool BufferLedger::empty() const {
  return std::none_of(buffers_.begin(), buffers_.end(), [](Buffer b) { return b != nullptr; });
}

std::size_t BufferLedger::held() const { return std::size_t(std::count(held_.begin(), held_.end(), true)); }

void BufferLedger::taken_back(std::uint32_t slot) { held_[slot] = true; }

void BufferLedger::sent(std::uint32_t slot, Clock::time_point now) {
  held_[slot] = false;
  sent_since_linked_ = true;
  last_sent_ = now;
}

void BufferLedger::consumer_linked() { sent_since_linked_ = false; }

bool BufferLedger::short_of_buffers() const { return held() < kEnoughHeld && !empty(); }

std::vector<std::uint32_t> BufferLedger::left_over_at(Clock::time_point now) const {
  std::vector<std::uint32_t> left_over;
  if (held() >= kEnoughHeld) return left_over;
  // Example: sent at 10 ms and asked at 109 ms gives 99 ms, below 100, so nothing is left over; at
  // 110 ms every slot not held is.
  if (sent_since_linked_ && now - last_sent_ < kStuckAfter) return left_over;
  // Not those the program holds: their counts are its own dequeue's.
  for (std::uint32_t slot = 0; slot < kSlotCount; ++slot) {
    if (buffers_[slot] != nullptr && !held_[slot]) left_over.push_back(slot);
  }
  return left_over;
}

}  // namespace kavri::camera
