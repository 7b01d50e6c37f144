/*
 * Tests the session-started callback against a live status channel, and the fixed form of
 * kDesktopFingerprint.
 */
#include "run_daemon.h"

#include <gtest/gtest.h>

namespace kavri::daemon {
namespace {

TEST(SessionStarted, MarksConnectedAndPublishesUnderTheCallersLock) {
  auto state = make_shared_state();
  auto channel = StatusChannel::create();
  // An empty wake: the test pulls snapshots with next() instead of being called back.
  auto sub = channel->subscribe({});
  auto callback = make_session_started_callback(channel);
  {
    auto lock = state->lock();
    state->locked_value().message = "Pairing mode active";
    state->locked_value().connection_state = kavri::StatePairing;
    // Called with the lock above held, as the signaling server calls it, so the callback publishes
    // without taking the lock itself.
    callback(state->locked_value(), "3f1c2a9e-0000-4000-8000-000000000001");
  }
  auto published = sub->next();
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->state(), kavri::StateConnected);
  EXPECT_EQ(published->session_id(), "3f1c2a9e-0000-4000-8000-000000000001");
  EXPECT_EQ(published->message(), "Streaming live");
  EXPECT_FALSE(published->has_connected_device()) << "the connected device is left as it was";
  // Exactly one snapshot is published per callback.
  EXPECT_EQ(sub->next(), nullptr);
  state->with([](const DaemonSharedState& s) { EXPECT_EQ(s.connection_state, kavri::StateConnected); });
}

TEST(DesktopFingerprint, HasTheFixedForm) {
  EXPECT_EQ(kDesktopFingerprint.size(), 22u);
  EXPECT_EQ(kDesktopFingerprint.substr(0, 7), "SHA256:");
  EXPECT_EQ(kDesktopFingerprint.substr(19), "...");
  // Each of the 12 characters between the prefix and the trailing dots must be an upper-case hex
  // digit.
  for (char c : kDesktopFingerprint.substr(7, 12)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
}

}  // namespace
}  // namespace kavri::daemon
