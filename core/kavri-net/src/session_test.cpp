/*
 * Tests SessionManager and ControlBroadcast against a real io_context that is run only where
 * forwarding must happen. Heartbeat tests pass explicit instants offset from a session's
 * created_at, so the 2-second boundary is checked without waiting. Other tests cover the active id
 * across closes, eviction at the 64-session cap, a lagging broadcast receiver and concurrent use
 * from several threads.
 */
#include "session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <regex>
#include <thread>

namespace kavri::net {
namespace {

using namespace std::chrono_literals;

class SessionManagerTest : public ::testing::Test {
 protected:
  boost::asio::io_context context;  // declared first: outlives the registry
  std::shared_ptr<MediaActivity> media = std::make_shared<MediaActivity>();
  // Given the shared MediaActivity so that tests can record media instants that count as
  // heartbeats.
  SessionManager manager{context.get_executor(), media};

  std::string create() {
    auto created = manager.create_session();
    EXPECT_TRUE(created.ok());
    // On failure the EXPECT marks the test failed, and an empty id is returned so the test can
    // continue.
    return created.ok() ? created->first : std::string();
  }
};

TEST_F(SessionManagerTest, EmptyRegistryHasNoActiveSessionAndIsNotSilent) {
  EXPECT_EQ(manager.get_active_session(), nullptr);
  // With no active session nothing can be silent, however late `now` is.
  EXPECT_FALSE(manager.is_heartbeat_silent(SteadyClock::now() + 1h));
  EXPECT_EQ(manager.active_heartbeat(), Heartbeat::kNoActiveSession);
}

TEST_F(SessionManagerTest, CreatedSessionIsActiveWithUuidIdAndFixedAnswer) {
  auto created = manager.create_session();
  ASSERT_TRUE(created.ok());
  const auto& [id, answer] = created.value();
  // The third group starts with the version digit 4, and the fourth with a variant digit 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_THAT(answer, ::testing::StartsWith("v=0\r\no=- "));
  EXPECT_THAT(answer, ::testing::EndsWith("a=sctp-port:5000\r\n"));
  auto active = manager.get_active_session();
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->id(), id);
  EXPECT_EQ(active->stats().thermal_state, "cool");
  EXPECT_EQ(active->stats().session_id, id);
}

TEST_F(SessionManagerTest, HeartbeatTurnsSilentOnlyAfterMoreThanTwoSeconds) {
  create();
  const auto born = manager.get_active_session()->created_at();
  EXPECT_FALSE(manager.is_heartbeat_silent(born));
  EXPECT_FALSE(manager.is_heartbeat_silent(born + 2s));
  // Boundary: 2 s after creation is alive, and 1 ns more is silent.
  EXPECT_TRUE(manager.is_heartbeat_silent(born + 2s + 1ns));
  EXPECT_EQ(manager.active_heartbeat(born + 2100ms), Heartbeat::kSilent);
}

TEST_F(SessionManagerTest, PatchRefreshesTheHeartbeatOfItsSession) {
  const auto id = create();
  auto session = manager.get_active_session();
  const auto before = session->last_heartbeat();
  // The sleep lets the steady clock advance, so the refreshed heartbeat is strictly later.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(manager.add_ice_candidate(id, "a=candidate:1 1 udp 1 127.0.0.1 5000 typ host").ok());
  const auto after = session->last_heartbeat();
  EXPECT_GT(after, before);
  EXPECT_FALSE(manager.is_heartbeat_silent(after + 2s));
  EXPECT_TRUE(manager.is_heartbeat_silent(after + 2001ms));
}

TEST_F(SessionManagerTest, MediaAfterCreationKeepsTheActiveSessionAlive) {
  create();
  const auto born = manager.get_active_session()->created_at();
  // Media before created_at is ignored, so the latest sign stays `born` and 2.5 s later is silent.
  media->record(born - 1s);  // an earlier phone's media says nothing about this one
  EXPECT_TRUE(manager.is_heartbeat_silent(born + 2500ms));
  media->record(born + 1500ms);
  // The latest sign is now born + 1.5 s: 1.5 s later, at born + 3 s, is alive, and 2.1 s later, at
  // born + 3.6 s, is silent.
  EXPECT_FALSE(manager.is_heartbeat_silent(born + 3s));
  EXPECT_TRUE(manager.is_heartbeat_silent(born + 3600ms));
}

TEST_F(SessionManagerTest, ClosingSessionsMovesTheActiveIdAsDocumented) {
  const auto first = create();
  const auto second = create();
  EXPECT_EQ(manager.get_active_session()->id(), second);

  manager.close_session(first);
  EXPECT_EQ(manager.get_active_session()->id(), second);
  EXPECT_EQ(manager.add_ice_candidate(first, "").error().message(), "Session not found");

  manager.close_session("5b1f6f4e-0000-4000-8000-000000000000");  // unknown: changes nothing
  EXPECT_EQ(manager.get_active_session()->id(), second);
  EXPECT_TRUE(manager.add_ice_candidate(second, "").ok());

  auto held = manager.get_active_session();
  manager.close_session(second);
  // The caller's shared_ptr still holds the removed record, which is now flagged closed.
  EXPECT_TRUE(held->is_closed());
  EXPECT_EQ(manager.get_active_session(), nullptr);
  EXPECT_FALSE(manager.is_heartbeat_silent(SteadyClock::now() + 1h));
  EXPECT_EQ(manager.session_count(), 0u);
}

TEST_F(SessionManagerTest, RegistryKeepsAtMostSixtyFourSessionsClosingTheOldest) {
  std::vector<std::string> ids;
  // 70 creations against a cap of 64 evict the 6 oldest, ids[0] to ids[5]; ids[6] to ids[69]
  // remain and the newest is active.
  for (int i = 0; i < 70; ++i) ids.push_back(create());
  EXPECT_EQ(manager.session_count(), kMaxSessions);
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(manager.add_ice_candidate(ids[i], "x").ok(), i >= 6) << i;
  }
  EXPECT_EQ(manager.get_active_session()->id(), ids.back());
}

TEST_F(SessionManagerTest, ControlMessagesAreForwardedAndForwarderEndsWithItsSession) {
  // Subscribed before any send, since a receiver sees only later messages and a send with no
  // subscriber is dropped.
  auto receiver = ControlBroadcast::subscribe(manager.control_broadcast());
  const auto id = create();
  auto session = manager.get_active_session();
  ASSERT_TRUE(session->try_send_control(SetTorch{true}));
  // Running the context lets the forwarder move the message from the session's queue into the
  // broadcast.
  context.run_for(200ms);
  auto message = receiver->try_receive();
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(std::get<SetTorch>(*message).on);
  EXPECT_FALSE(receiver->try_receive().has_value());

  manager.close_session(id);
  // Dropping the test's pointer destroys the record, whose destructor closes the queue and ends
  // the forwarder; with no work left, run_for stops early.
  session.reset();
  context.restart();
  context.run_for(5s);  // returns early once the forwarder has ended
  EXPECT_TRUE(context.stopped());
}

TEST(ControlBroadcastTest, DropsWithoutSubscribersAndKeepsTheNewest128ForLaggards) {
  auto channel = std::make_shared<ControlBroadcast>(kControlBroadcastCapacity);
  EXPECT_FALSE(channel->send(RequestKeyframe{}));
  auto receiver = ControlBroadcast::subscribe(channel);
  EXPECT_EQ(channel->receiver_count(), 1u);
  // 200 sends into a ring of 128 keep sequences 72 to 199, so the receiver, subscribed at 0, skips
  // to 72.
  for (std::uint32_t i = 0; i < 200; ++i) EXPECT_TRUE(channel->send(SetTargetBitrate{i}));
  std::vector<std::uint32_t> seen;
  while (auto message = receiver->try_receive()) seen.push_back(std::get<SetTargetBitrate>(*message).bitrate_bps);
  ASSERT_EQ(seen.size(), 128u);
  EXPECT_EQ(seen.front(), 72u);
  EXPECT_EQ(seen.back(), 199u);
  receiver.reset();
  EXPECT_EQ(channel->receiver_count(), 0u);
}

// Four writers each create 200 sessions and close every third (67 each) while a ticker polls the
// heartbeat and the active session. A lock-order fault would hang here, and the cap must still
// hold at the end.
TEST_F(SessionManagerTest, ConcurrentCreationPatchingAndHeartbeatQueriesNeverDeadlock) {
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      (void)manager.is_heartbeat_silent();
      (void)manager.get_active_session();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto id = create();
        (void)manager.add_ice_candidate(id, "c");
        if (i % 3 == 0) manager.close_session(id);
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  ticker.join();
  EXPECT_LE(manager.session_count(), kMaxSessions);
}

}  // namespace
}  // namespace kavri::net
