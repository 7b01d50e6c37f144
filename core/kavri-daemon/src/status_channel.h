// The status channel: a broadcast ring of the most recent DaemonStatus
// snapshots. Publishing never waits on a subscriber; each subscriber reads with
// its own cursor and, when it has fallen more than the ring's size behind,
// silently continues with the oldest snapshot still held.
//
// Thread-safe. Snapshots are immutable once published and shared by pointer,
// so a slow reader costs one pointer per ring slot, never a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kavri.pb.h"

namespace kavri::daemon {

class StatusSubscription;

class StatusChannel : public std::enable_shared_from_this<StatusChannel> {
 public:
  using Snapshot = std::shared_ptr<const kavri::DaemonStatus>;
  // Called once after each publish that follows an empty next(), on the
  // publishing thread, with no channel lock held. It must not block; it may
  // call next() on its own subscription.
  using Wake = std::function<void()>;

  // Holds the `capacity` rounded up to a power of two most recent snapshots
  // (100 gives 128).
  static std::shared_ptr<StatusChannel> create(std::size_t capacity = 100);

  // Stores the snapshot and wakes waiting subscribers. Returns false when no
  // subscriber exists (callers ignore that, as nobody is listening).
  bool publish(kavri::DaemonStatus snapshot);
  // The same for a snapshot already shared (no copy is made); not null.
  bool publish(Snapshot snapshot);

  // A subscription that receives every snapshot published after this call.
  std::unique_ptr<StatusSubscription> subscribe(Wake wake);

  std::size_t slots() const { return ring_.size(); }

 private:
  friend class StatusSubscription;
  struct Subscriber {
    std::uint64_t cursor = 0;  // guarded by StatusChannel::mutex_
    bool armed = false;        // guarded by StatusChannel::mutex_
    // Held while `wake` runs, so that closing waits for a running wake.
    std::mutex wake_mutex;
    bool closed = false;  // guarded by wake_mutex
    Wake wake;
  };

  explicit StatusChannel(std::size_t slots);
  Snapshot next_for(Subscriber& s);
  void remove(const std::shared_ptr<Subscriber>& s);

  mutable std::mutex mutex_;
  std::vector<Snapshot> ring_;  // guarded by mutex_; slot = sequence % size
  std::uint64_t next_seq_ = 0;  // guarded by mutex_; sequence of the next publish
  std::vector<std::shared_ptr<Subscriber>> subscribers_;  // guarded by mutex_
};

// One reader of the channel. Not thread-safe by itself: its owner serialises
// next() (the wake callback may run concurrently with the owner otherwise).
class StatusSubscription {
 public:
  ~StatusSubscription() { close(); }
  StatusSubscription(const StatusSubscription&) = delete;
  StatusSubscription& operator=(const StatusSubscription&) = delete;

  // The next snapshot in publication order, skipping those already
  // overwritten; null when caught up, in which case the wake callback runs
  // after the next publish.
  StatusChannel::Snapshot next();

  // Leaves the channel. When it returns, the wake callback is not running and
  // will not run again. Idempotent.
  void close();

 private:
  friend class StatusChannel;
  StatusSubscription(std::shared_ptr<StatusChannel> channel, std::shared_ptr<StatusChannel::Subscriber> sub)
      : channel_(std::move(channel)), sub_(std::move(sub)) {}
  std::shared_ptr<StatusChannel> channel_;
  std::shared_ptr<StatusChannel::Subscriber> sub_;
};

}  // namespace kavri::daemon
