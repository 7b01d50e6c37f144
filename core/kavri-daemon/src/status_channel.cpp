/*
 * publish() writes into slot sequence % size under the channel lock. Outside that lock it then
 * wakes each subscriber armed by an empty read. next() moves a subscriber's cursor forward from
 * the oldest slot still held. close() removes the subscriber, then waits on its wake lock.
 */
#include "status_channel.h"

#include <algorithm>
#include <bit>

namespace kavri::daemon {

std::shared_ptr<StatusChannel> StatusChannel::create(std::size_t capacity) {
  // 0 becomes 1 slot and 100 becomes 128.
  return std::shared_ptr<StatusChannel>(new StatusChannel(std::bit_ceil(std::max<std::size_t>(capacity, 1))));
}

StatusChannel::StatusChannel(std::size_t slots) : ring_(slots) {}

bool StatusChannel::publish(kavri::DaemonStatus snapshot) {
  return publish(std::make_shared<const kavri::DaemonStatus>(std::move(snapshot)));
}

bool StatusChannel::publish(Snapshot item) {
  std::vector<std::shared_ptr<Subscriber>> to_wake;
  bool any = false;
  {
    std::lock_guard lock(mutex_);
    ring_[next_seq_ % ring_.size()] = std::move(item);
    ++next_seq_;
    any = !subscribers_.empty();
    for (auto& s : subscribers_) {
      if (s->armed) {
        // Disarming under the lock makes each empty read yield at most one wake, however many
        // publishes follow.
        s->armed = false;
        to_wake.push_back(s);
      }
    }
  }
  // Wakes run after the channel lock is released, since a wake may call next(), which takes that
  // lock.
  for (auto& s : to_wake) {
    std::lock_guard lock(s->wake_mutex);
    if (!s->closed && s->wake) s->wake();
  }
  return any;
}

std::unique_ptr<StatusSubscription> StatusChannel::subscribe(Wake wake) {
  auto sub = std::make_shared<Subscriber>();
  sub->wake = std::move(wake);
  {
    std::lock_guard lock(mutex_);
    sub->cursor = next_seq_;
    subscribers_.push_back(sub);
  }
  return std::unique_ptr<StatusSubscription>(new StatusSubscription(shared_from_this(), std::move(sub)));
}

StatusChannel::Snapshot StatusChannel::next_for(Subscriber& s) {
  std::lock_guard lock(mutex_);
  // With 128 slots and 300 published, the oldest held is 172.
  const std::uint64_t oldest = next_seq_ > ring_.size() ? next_seq_ - ring_.size() : 0;
  // Overwritten snapshots are skipped without notice.
  s.cursor = std::max(s.cursor, oldest);
  if (s.cursor == next_seq_) {
    s.armed = true;
    return nullptr;
  }
  return ring_[s.cursor++ % ring_.size()];
}

void StatusChannel::remove(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, s);
}

StatusChannel::Snapshot StatusSubscription::next() {
  if (!sub_) return nullptr;
  return channel_->next_for(*sub_);
}

void StatusSubscription::close() {
  if (!sub_) return;
  // Removing first stops later publishes from collecting the subscriber. Taking wake_mutex then
  // waits out a wake already running, and `closed` makes a wake collected earlier skip.
  channel_->remove(sub_);
  {
    // Waits for a wake that a publisher started before the removal.
    std::lock_guard lock(sub_->wake_mutex);
    sub_->closed = true;
  }
  sub_.reset();
  channel_.reset();
}

}  // namespace kavri::daemon
