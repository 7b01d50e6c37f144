/*
 * Tests the UDP ingest through real loopback sockets and a live I/O thread. Each fixture test
 * starts ingest_task on a free port, waits until the port is held, sends datagrams with a
 * DatagramSender and drains the task's PacketQueue through receive. The cases cover the made-up
 * header values, order and completeness under a full or closed queue, the single warning for a
 * capped receive buffer, and tasks that end at once on a bad or taken address. The media_timestamp
 * test checks the arithmetic on fixed durations, with no socket.
 */
#include "ingest.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "free_port.h"
#include "log_capture.h"
#include "media_test_support.h"
#include "wait_until.h"

namespace kavri::daemon {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Polls try_receive through wait_until until the queue hands over a packet without error or
// `limit` passes. An empty result is what the tests treat as a lost datagram.
std::optional<media::RtpPacket> receive(PacketQueue& queue, std::chrono::milliseconds limit = 2500ms) {
  std::optional<media::RtpPacket> got;
  testing::wait_until(
      [&] {
        return queue.try_receive([&](boost::system::error_code error, media::RtpPacket packet) {
          if (!error) got = std::move(packet);
        });
      },
      limit);
  return got;
}

// Each case traces (whole milliseconds × rate) mod 2^32. 1000999 µs drops its 999 µs and gives
// 1000 × 90 = 90000. 2^32 + 5 ms wraps to 5 ms first, giving 450 and 240. 47721859 × 90 =
// 4294967310 wraps to 14, while 47721859 × 48 stays below 2^32.
TEST(MediaTimestamp, IsUnixMillisecondsTimesTheRateModulo2To32) {
  using std::chrono::milliseconds;
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    std::chrono::system_clock::duration since;
    std::uint32_t video, audio;
  };
  const std::uint64_t wrap = 1ull << 32;
  for (const Case& c : {
           Case{"one second", milliseconds(1000), 90000, 48000},
           Case{"sub-millisecond part is dropped", microseconds(1000999), 90000, 48000},
           Case{"next millisecond", milliseconds(1001), 90090, 48048},
           Case{"milliseconds wrap first", milliseconds(wrap + 5), 450, 240},
           Case{"the product wraps", milliseconds(47721859), static_cast<std::uint32_t>(47721859ull * 90 % wrap),
                static_cast<std::uint32_t>(47721859ull * 48 % wrap)},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(media_timestamp(std::chrono::duration_cast<std::chrono::system_clock::duration>(c.since), 90), c.video);
    EXPECT_EQ(media_timestamp(std::chrono::duration_cast<std::chrono::system_clock::duration>(c.since), 48), c.audio);
  }
}

class IngestTest : public ::testing::Test {
 protected:
  // Starts a task on a free port; returns the port once the task holds it.
  unsigned short start(IngestProfile profile, PacketSender queue,
                       int receive_buffer_bytes = kIngestReceiveBufferBytes) {
    const unsigned short port = testing::free_udp_port();
    boost::asio::co_spawn(runtime.io(),
                          ingest_task(profile, testing::loopback(port), std::move(queue), activity, receive_buffer_bytes),
                          boost::asio::detached);
    // Waiting for the port to be taken keeps datagrams from being sent before the bind, when they
    // would be lost.
    EXPECT_TRUE(testing::wait_until([&] { return testing::udp_port_taken(port); }));
    return port;
  }
  // Each call makes a fresh queue, so sequences and contents never mix across cases.
  PacketSender make_queue() { return std::make_shared<PacketQueue>(runtime.executor(), kPacketQueueCapacity); }

  testing::IoThread runtime;
  // Shared by every task a test starts, so last() is the latest arrival over all of them.
  std::shared_ptr<MediaActivity> activity = std::make_shared<MediaActivity>();
  testing::DatagramSender sender;
};

TEST_F(IngestTest, EveryDatagramBecomesAPacketWithMadeUpHeaderValues) {
  struct Case {
    const char* name;
    IngestProfile profile;
    std::uint32_t ssrc;
    std::uint8_t payload_type;
  };
  for (const Case& c : {Case{"video", kVideoIngest, 1, 96}, Case{"audio", kAudioIngest, 2, 111}}) {
    SCOPED_TRACE(c.name);
    auto queue = make_queue();
    const unsigned short port = start(c.profile, queue);
    // An empty datagram and one of 65507 bytes, the largest IPv4 UDP payload, test both ends of a
    // slot. The bytes must come back unchanged and in order, numbered 1 to 4.
    const std::vector<Bytes> datagrams = {Bytes{0x65, 1, 2}, Bytes{}, Bytes(1400, 0xAB), Bytes(65507, 7)};
    // Read before sending, so every packet's wall time and arrival lie after these marks.
    const auto wall_before = std::chrono::system_clock::now().time_since_epoch();
    const auto before = std::chrono::steady_clock::now();
    for (const Bytes& d : datagrams) sender.send(port, d);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      auto packet = receive(*queue);
      ASSERT_TRUE(packet.has_value()) << i;
      EXPECT_EQ(packet->sequence, i + 1);
      EXPECT_EQ(packet->ssrc, c.ssrc);
      EXPECT_EQ(packet->payload_type, c.payload_type);
      EXPECT_TRUE(packet->marker);
      EXPECT_EQ(Bytes(packet->payload.span().begin(), packet->payload.span().end()), datagrams[i]);
      EXPECT_GE(packet->arrival, before);
      EXPECT_LE(packet->arrival, std::chrono::steady_clock::now());
      const auto wall_after = std::chrono::system_clock::now().time_since_epoch();
      const std::uint32_t low = media_timestamp(wall_before, c.profile.ticks_per_ms);
      const std::uint32_t high = media_timestamp(wall_after, c.profile.ticks_per_ms);
      // Subtracting in uint32 makes the bound wrap-aware: the timestamp must lie in [low, high]
      // modulo 2^32. For example, low 4294967290 and high 6 give a range of 12, and a timestamp of
      // 2 passes with 8.
      EXPECT_LE(static_cast<std::uint32_t>(packet->timestamp - low), static_cast<std::uint32_t>(high - low));
    }
    // The loop reuses the fixture's activity, so checking against this case's `before` is what
    // shows the latest arrival came from this case.
    ASSERT_TRUE(activity->last().has_value());
    EXPECT_GE(*activity->last(), before);
  }
}

TEST_F(IngestTest, AFullQueueHoldsTheReaderBackWithoutLosingDatagrams) {
  auto queue = make_queue();
  const unsigned short port = start(kVideoIngest, queue);
  // The one-byte payload i ties each packet to its datagram. Sequence i + 1 with first byte i
  // shows none was lost or reordered while the task waited on the queue.
  for (int i = 0; i < 100; ++i) sender.send(port, Bytes{static_cast<std::uint8_t>(i)});
  // Nobody reads for a while: the queue fills, the rest waits in the socket.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 100; ++i) {
    auto packet = receive(*queue);
    ASSERT_TRUE(packet.has_value()) << i;
    EXPECT_EQ(packet->sequence, i + 1);
    EXPECT_EQ(packet->payload[0], i);
  }
}

TEST_F(IngestTest, AClosedQueueDropsPacketsAndTheTaskGoesOn) {
  auto queue = make_queue();
  const unsigned short port = start(kAudioIngest, queue);
  // Closed before any send, so every send is refused. The task records activity before sending, so
  // arrivals still show there.
  queue->close();
  sender.send(port, Bytes{1});
  ASSERT_TRUE(testing::wait_until([&] { return activity->last().has_value(); }));
  const auto first = *activity->last();
  // The pause makes the second arrival's steady time strictly later than the first, so the wait
  // below can tell the task is still receiving.
  std::this_thread::sleep_for(2ms);
  sender.send(port, Bytes{2});
  EXPECT_TRUE(testing::wait_until([&] { return *activity->last() > first; }));
}

// The most receive buffer an unprivileged socket may ask for on this host.
int receive_buffer_cap() {
  // An unreadable file leaves 0, which the caller's ASSERT_GT turns into a failure.
  std::ifstream in("/proc/sys/net/core/rmem_max");
  int cap = 0;
  in >> cap;
  return cap;
}

TEST_F(IngestTest, AReceiveBufferTheKernelCapsIsReportedOnceAndTheTaskGoesOn) {
  const int cap = receive_buffer_cap();
  ASSERT_GT(cap, 0);
  // Below INT_MAX so that cap + 1 does not overflow.
  ASSERT_LT(cap, INT_MAX);
  struct Case {
    const char* name;
    IngestProfile profile;
    int asked;
    std::vector<std::string> lines;
  };
  // Asking exactly the cap gives no warning. Asking cap + 1 or INT_MAX is granted the cap and
  // yields one warning naming both numbers.
  for (const Case& c : {
           Case{"within the cap", kVideoIngest, cap, {}},
           Case{"video above the cap", kVideoIngest, cap + 1,
                {"warning|Video ingest: the kernel capped the UDP receive buffer at " + std::to_string(cap) + " bytes (" +
                 std::to_string(cap + 1) + " asked for; see net.core.rmem_max)"}},
           Case{"audio far above the cap", kAudioIngest, INT_MAX,
                {"warning|Audio ingest: the kernel capped the UDP receive buffer at " + std::to_string(cap) + " bytes (" +
                 std::to_string(INT_MAX) + " asked for; see net.core.rmem_max)"}},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("kavri_daemon");
    auto queue = make_queue();
    const unsigned short port = start(c.profile, queue, c.asked);
    for (std::uint8_t i = 1; i <= 3; ++i) {
      sender.send(port, Bytes{i});
      auto packet = receive(*queue);
      ASSERT_TRUE(packet.has_value()) << int{i};
      EXPECT_EQ(packet->payload[0], i);
    }
    // Compared after three datagrams went through, so a repeated warning would show as an extra
    // line.
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST_F(IngestTest, ATaskThatCannotBindEndsAtOnceAndTheOtherGoesOn) {
  // Port 0 lets the kernel pick a free port, which the holder keeps bound so the video task's bind
  // fails.
  boost::asio::ip::udp::socket holder(runtime.io(), boost::asio::ip::udp::endpoint(
                                                         boost::asio::ip::address_v4::loopback(), 0));
  const unsigned short taken = holder.local_endpoint().port();
  auto video_queue = make_queue();
  auto ended = boost::asio::co_spawn(runtime.io(), ingest_task(kVideoIngest, testing::loopback(taken), video_queue, activity),
                                     boost::asio::use_future);
  // A ready future means the coroutine returned, so the task ended instead of waiting on a socket.
  EXPECT_EQ(ended.wait_for(2500ms), std::future_status::ready);
  // Each fails parsing differently: no colon, a port above 65535, a host make_address rejects, and
  // a leading '+' that from_chars does not accept.
  for (const char* bad : {"no port", "127.0.0.1:99999", "not-an-address:8444", "127.0.0.1:+80"}) {
    auto done = boost::asio::co_spawn(runtime.io(), ingest_task(kVideoIngest, bad, video_queue, activity),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(2500ms), std::future_status::ready) << bad;
  }

  auto audio_queue = make_queue();
  const unsigned short port = start(kAudioIngest, audio_queue);
  sender.send(port, Bytes{9});
  auto packet = receive(*audio_queue);
  ASSERT_TRUE(packet.has_value());
  // The audio task keeps its own counter, so its first packet is 1 even though the failed video
  // tasks ran on the same I/O thread.
  EXPECT_EQ(packet->sequence, 1);
}

}  // namespace
}  // namespace kavri::daemon
