/*
 * Tests the status channel: slot rounding, the publish return value, ordering, lagging readers and
 * the one-shot wake. Two threaded cases follow. In the first, four publishers stay within half the
 * ring of four polling readers, and each reader must receive all 8,000 snapshots in each
 * publisher's order. In the second, wake-driven readers are closed mid-publication, and their wake
 * must not run after close returns.
 */
#include "status_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavri::daemon {
namespace {

kavri::DaemonStatus numbered(int i) {
  kavri::DaemonStatus s;
  s.set_message(std::to_string(i));
  return s;
}

TEST(StatusChannel, CapacityIsRoundedUpToAPowerOfTwo) {
  // 100 rounds up to 128; 128 is already a power of two.
  EXPECT_EQ(StatusChannel::create(100)->slots(), 128u);
  EXPECT_EQ(StatusChannel::create(128)->slots(), 128u);
}

TEST(StatusChannel, PublishingWithoutSubscribersReportsNobodyListened) {
  auto channel = StatusChannel::create();
  EXPECT_FALSE(channel->publish(numbered(1)));
  auto sub = channel->subscribe({});
  EXPECT_TRUE(channel->publish(numbered(2)));
  // Destroying the subscription closes it, which removes the subscriber, so publishing reports
  // nobody again.
  sub.reset();
  EXPECT_FALSE(channel->publish(numbered(3)));
}

TEST(StatusChannel, SubscriberSeesOnlyLaterSnapshotsInOrder) {
  auto channel = StatusChannel::create();
  channel->publish(numbered(0));
  auto sub = channel->subscribe({});
  // Snapshot 0 came before subscribe, so the new cursor starts past it.
  EXPECT_EQ(sub->next(), nullptr);
  for (int i = 1; i <= 3; ++i) channel->publish(numbered(i));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(sub->next()->message(), std::to_string(i));
  EXPECT_EQ(sub->next(), nullptr);
}

TEST(StatusChannel, LaggingSubscriberSilentlySkipsToTheOldestHeld) {
  auto channel = StatusChannel::create(100);
  auto slow = channel->subscribe({});
  auto other = channel->subscribe({});
  for (int i = 0; i < 300; ++i) channel->publish(numbered(i));
  // 300 publishes into 128 slots leave sequences 172 to 299; other's cursor, still at 0, jumps to
  // 172.
  EXPECT_EQ(other->next()->message(), "172");
  for (int i = 172; i < 300; ++i) EXPECT_EQ(slow->next()->message(), std::to_string(i));
  EXPECT_EQ(slow->next(), nullptr);
  // The other reader's cursor is its own.
  EXPECT_EQ(other->next()->message(), "173");
}

TEST(StatusChannel, WakeRunsOnceAfterAnEmptyRead) {
  auto channel = StatusChannel::create();
  std::atomic<int> wakes{0};
  auto sub = channel->subscribe([&] { ++wakes; });
  channel->publish(numbered(1));
  // A wake runs only for a subscriber armed by a read that found nothing.
  EXPECT_EQ(wakes, 0) << "not armed before an empty read";
  EXPECT_NE(sub->next(), nullptr);
  EXPECT_EQ(sub->next(), nullptr);
  channel->publish(numbered(2));
  channel->publish(numbered(3));
  // The first of the two publishes disarms the subscriber, so the second wakes nobody.
  EXPECT_EQ(wakes, 1);
  sub->close();
  // A closed subscription has no subscriber and returns null without touching the channel.
  EXPECT_EQ(sub->next(), nullptr);
  channel->publish(numbered(4));
  EXPECT_EQ(wakes, 1);
}

// Publishers never run more than half the ring ahead of the slowest reader,
// so every reader keeps up: each must see every snapshot exactly once, and
// each publisher's snapshots in the order it published them.
TEST(StatusChannel, ConcurrentPublishersAndReadersLoseNothingWithinTheRing) {
  auto channel = StatusChannel::create(100);
  constexpr int kPublishers = 4;
  constexpr int kReaders = 4;
  constexpr int kPerPublisher = 2000;
  constexpr long kTotal = long{kPublishers} * kPerPublisher;
  // With 128 slots, publishers hold back once they are 64 ahead.
  const long max_ahead = static_cast<long>(channel->slots()) / 2;

  std::atomic<long> published{0};
  std::atomic<bool> publishers_done{false};
  std::array<std::atomic<long>, kReaders> read{};
  std::array<long, kReaders> out_of_order{};
  std::vector<std::unique_ptr<StatusSubscription>> subs;
  for (int r = 0; r < kReaders; ++r) subs.push_back(channel->subscribe({}));

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::array<int, kPublishers> expected{};
      for (;;) {
        // The flag is read before next(), so if it was set, every publish had finished and an
        // empty read really is the end.
        const bool finished = publishers_done;
        auto snapshot = subs[r]->next();
        if (!snapshot) {
          if (finished) break;
          std::this_thread::yield();
          continue;
        }
        // "publisher:index"
        const std::string& m = snapshot->message();
        const int p = std::stoi(m.substr(0, m.find(':')));
        const int i = std::stoi(m.substr(m.find(':') + 1));
        // Snapshots from one publisher must arrive with consecutive indexes starting at 0.
        if (i != expected[p]) ++out_of_order[r];
        expected[p] = i + 1;
        ++read[r];
      }
    });
  }
  auto slowest = [&] {
    long least = kTotal;
    for (const auto& n : read) least = std::min(least, n.load());
    return least;
  };
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i) {
        // Held back while the slowest reader is half a ring behind. A channel
        // that lost snapshots would hold readers back for good: the wait is
        // bounded so that the counts below report it instead of hanging.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // All four publishers may pass this check at once at a lead of 63, so the lead can reach
        // 67, still within 128 slots.
        while (published - slowest() >= max_ahead && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::yield();
        }
        // Counting before publishing keeps the count from trailing what readers can already see.
        ++published;
        kavri::DaemonStatus s;
        s.set_message(std::to_string(p) + ":" + std::to_string(i));
        channel->publish(std::move(s));
      }
    });
  }
  for (auto& t : publishers) t.join();
  publishers_done = true;
  for (auto& t : readers) t.join();
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(read[r].load(), kTotal) << "reader " << r;
    EXPECT_EQ(out_of_order[r], 0) << "reader " << r;
  }
}

// The StreamStatus pattern: a reader that only reads from its wake, closed
// while publishers are still running. After close, the wake never runs again.
TEST(StatusChannel, WakeDrivenReadersCloseWhilePublishing) {
  // Three publishers run until stop is set, through all 50 rounds.
  auto channel = StatusChannel::create(100);
  std::atomic<bool> stop{false};
  std::vector<std::thread> publishers;
  for (int p = 0; p < 3; ++p) {
    publishers.emplace_back([&] {
      for (int i = 0; !stop; ++i) channel->publish(numbered(i));
    });
  }
  for (int round = 0; round < 50; ++round) {
    struct Reader {
      std::mutex mutex;
      std::unique_ptr<StatusSubscription> sub;
      std::atomic<bool> closed{false};
      std::atomic<int> after_close{0};
      std::atomic<int> read{0};
      void drain() {
        // Counted before taking the lock, so a wake that begins after close returned is counted
        // even while it waits for the mutex.
        if (closed) ++after_close;
        std::lock_guard lock(mutex);
        while (sub->next()) ++read;
      }
    };
    auto reader = std::make_unique<Reader>();
    {
      std::lock_guard lock(reader->mutex);
      reader->sub = channel->subscribe([r = reader.get()] { r->drain(); });
    }
    // This first drain reads until next() returns null, which arms the wake; after that only the
    // publishing threads read.
    reader->drain();
    // Waits 0 to 800 µs, varying how many wakes have run when close comes.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    reader->sub->close();
    // Set only after close() returns, so any drain that sees it started after close's guarantee
    // took effect.
    reader->closed = true;
    // Gives the publishers time to attempt a wake after close.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(reader->after_close, 0);
  }
  stop = true;
  for (auto& t : publishers) t.join();
}

}  // namespace
}  // namespace kavri::daemon
