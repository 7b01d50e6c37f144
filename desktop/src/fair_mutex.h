// A value behind a first-come-first-served mutex. A caller takes its place in
// the queue at once (never blocking) and waits for its turn later, typically
// on another thread: the lock is then granted strictly in the order in which
// the places were taken, whatever the threads' scheduling.
//
// Waiting blocks the calling thread. Whoever takes places and then hands the
// waiting to a thread pool must submit the waiters in place order, or a pool
// whose threads all wait on later places would never run the earlier one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace kavri::desktop {

template <typename T>
class FairGuarded {
 public:
  template <typename... Args>
  explicit FairGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  FairGuarded(const FairGuarded&) = delete;
  FairGuarded& operator=(const FairGuarded&) = delete;

  // One place in the queue. Destroying it ends the turn: the lock passes to
  // the next place. A place destroyed before its turn came is skipped, so an
  // abandoned caller never stalls the ones behind it. Must not outlive the
  // FairGuarded it came from.
  class Place {
   public:
    Place(Place&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), number_(other.number_) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place() {
      if (owner_ != nullptr) owner_->leave(number_);
    }

    // Blocks until every earlier place has ended, then gives the value; it
    // stays locked for this place until the place is destroyed. Waiting
    // again returns at once.
    T& wait() { return owner_->wait_for(number_); }

   private:
    friend class FairGuarded;
    Place(FairGuarded* owner, std::uint64_t number) : owner_(owner), number_(number) {}
    FairGuarded* owner_;
    std::uint64_t number_;
  };

  // Never blocks.
  Place take_place() {
    std::lock_guard lock(mutex_);
    return Place(this, next_++);
  }

  // Places taken and not yet ended, the one holding the lock included.
  std::uint64_t places_in_queue() {
    std::lock_guard lock(mutex_);
    return next_ - serving_ - abandoned_.size();
  }

 private:
  T& wait_for(std::uint64_t number) {
    std::unique_lock lock(mutex_);
    turn_changed_.wait(lock, [&] { return serving_ == number; });
    return value_;
  }

  void leave(std::uint64_t number) {
    {
      std::lock_guard lock(mutex_);
      if (number != serving_) {
        abandoned_.insert(number);
        return;
      }
      ++serving_;
      while (abandoned_.erase(serving_) == 1) ++serving_;
    }
    turn_changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ = 0;              // guarded by mutex_: the number of the next place
  std::uint64_t serving_ = 0;           // guarded by mutex_: the place that holds or is owed the lock
  std::set<std::uint64_t> abandoned_;   // guarded by mutex_: places after serving_ ended before their turn
  T value_;                             // only for the place whose number is serving_
};

}  // namespace kavri::desktop
