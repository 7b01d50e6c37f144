// The signaling-session registry: every session the phone link's endpoints
// create, which one is active, and whether the active one has gone quiet.
//
// A session is bookkeeping only (an id, a few instants, placeholder figures and
// a control-message queue); no media or transport state lives here.
//
// Locking. The registry's locks are plain std::mutex: every section under
// them is short, never waits, and is never held across a co_await, so a
// blocking mutex cannot stall the runtime. Lock order:
// `sessions_mutex_` before `active_mutex_`; a record's heartbeat mutex only
// with neither registry lock held. No registry lock is ever held while the
// daemon's state mutex is taken, and the registry never takes that mutex.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "control_message.h"
#include "error.h"
#include "log_rate_limiter.h"
#include "media_activity.h"

namespace kavri::net {

using SteadyClock = std::chrono::steady_clock;

// A session is silent when its latest sign of life lies more than this far in
// the past (exactly this long is not yet silent).
inline constexpr std::chrono::seconds kHeartbeatSilence{2};
// Registered sessions are capped so that unauthenticated POSTs cannot grow the
// registry without bound; creating one more closes the oldest.
inline constexpr std::size_t kMaxSessions = 64;
inline constexpr std::size_t kSessionQueueCapacity = 64;
inline constexpr std::size_t kControlBroadcastCapacity = 128;

// Fan-out of control messages: every subscriber sees every message sent after
// it subscribed, unless it falls more than `capacity` behind, in which case it
// silently skips to the oldest message still held. A send never waits; with no
// subscriber the message is dropped. Thread-safe.
class ControlBroadcast {
 public:
  explicit ControlBroadcast(std::size_t capacity);

  class Receiver {
   public:
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // The next message, or nothing when the receiver has seen them all.
    std::optional<ControlMessage> try_receive();

   private:
    friend class ControlBroadcast;
    Receiver(std::shared_ptr<ControlBroadcast> channel, std::uint64_t next);
    std::shared_ptr<ControlBroadcast> channel_;
    std::uint64_t next_;
  };

  // False when there was no subscriber (the message is then dropped).
  bool send(ControlMessage message);
  static std::unique_ptr<Receiver> subscribe(const std::shared_ptr<ControlBroadcast>& channel);
  std::size_t receiver_count() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<ControlMessage> ring_;  // guarded by mutex_; the newest at the back
  std::uint64_t next_sequence_ = 0;         // guarded by mutex_; sequence of the next send
  std::size_t receivers_ = 0;               // guarded by mutex_
};

// One session's bounded queue of control messages. The record owns the only
// sending end; destroying the record closes the queue, which ends its
// forwarder.
using ControlQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ControlMessage)>;

struct SessionStats {
  std::string session_id;
  std::string thermal_state;
  SteadyClock::time_point started_at;
  double latency_ms = 0;
  double packet_loss = 0;
  std::int32_t battery_pct = 0;
};

class WebRtcSession {
 public:
  // Takes the steady clock once: `created_at`, the heartbeat and the stats'
  // start all get that instant.
  WebRtcSession(std::string id, std::shared_ptr<ControlQueue> control_tx);
  // Closes the control queue so that the session's forwarder ends.
  ~WebRtcSession();
  WebRtcSession(const WebRtcSession&) = delete;
  WebRtcSession& operator=(const WebRtcSession&) = delete;

  const std::string& id() const { return id_; }
  SteadyClock::time_point created_at() const { return created_at_; }
  SteadyClock::time_point last_heartbeat() const;
  // Records that the phone was heard from now (or at `at`, never moving back).
  void refresh_heartbeat(SteadyClock::time_point at = SteadyClock::now());
  // Marks the session closed; once set the flag stays set.
  void close() { closed_.exchange(true); }
  bool is_closed() const { return closed_.load(); }
  SessionStats stats() const;
  // Queues a message for the phone; false when the queue is full or closed.
  bool try_send_control(ControlMessage message);

 private:
  const std::string id_;
  const SteadyClock::time_point created_at_;
  mutable std::mutex heartbeat_mutex_;
  SteadyClock::time_point last_heartbeat_;  // guarded by heartbeat_mutex_
  std::atomic<bool> closed_{false};
  mutable std::mutex stats_mutex_;
  SessionStats stats_;  // guarded by stats_mutex_; placeholder figures nobody updates
  const std::shared_ptr<ControlQueue> control_tx_;
};

// What the status ticker needs to know about the active session.
enum class Heartbeat {
  kNoActiveSession,  // no active id, or the id is no longer registered
  kAlive,
  kSilent,
};

class SessionManager {
 public:
  // `executor` runs the per-session forwarders; its execution context must
  // outlive the registry (each session's queue belongs to it). `media_activity`, when given,
  // counts as a heartbeat of the active session: a media arrival after that
  // session was created keeps it alive just as a PATCH does.
  explicit SessionManager(boost::asio::any_io_executor executor,
                          std::shared_ptr<const MediaActivity> media_activity = nullptr,
                          std::size_t max_sessions = kMaxSessions);

  // Registers a new session under a fresh UUID v4 id, makes it the active one
  // and returns (id, SDP answer). When the registry is full, the oldest other
  // session is closed first. Fails only when the wall clock is before the Unix
  // epoch; the session then stays registered and active.
  Result<std::pair<std::string, std::string>> create_session();
  // Accepts a trickle-ICE fragment (neither parsed nor stored) and refreshes
  // that session's heartbeat. Error "Session not found" for an unknown id.
  Result<void> add_ice_candidate(std::string_view id, std::string_view candidate);
  // Removes and closes the session if registered; clears the active id when it
  // is `id`. Unknown ids change nothing else.
  void close_session(std::string_view id);
  std::shared_ptr<WebRtcSession> get_active_session() const;
  // True exactly when an active session exists and its latest sign of life
  // (creation, PATCH, or media after its creation) is older than 2 seconds.
  bool is_heartbeat_silent(SteadyClock::time_point now = SteadyClock::now()) const;
  Heartbeat active_heartbeat(SteadyClock::time_point now = SteadyClock::now()) const;
  std::size_t session_count() const;
  const std::shared_ptr<ControlBroadcast>& control_broadcast() const { return control_tx_; }

 private:
  struct Entry {
    std::shared_ptr<WebRtcSession> session;
    std::uint64_t sequence;  // creation order, for closing the oldest
  };
  void spawn_forwarder(std::shared_ptr<ControlQueue> queue);
  // With sessions_mutex_ held: removes the oldest entry other than `keep`.
  std::shared_ptr<WebRtcSession> evict_oldest_locked(const std::string& keep);

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<const MediaActivity> media_activity_;
  const std::size_t max_sessions_;
  mutable std::mutex sessions_mutex_;
  std::map<std::string, Entry, std::less<>> sessions_;  // guarded by sessions_mutex_
  std::uint64_t next_sequence_ = 0;                     // guarded by sessions_mutex_
  mutable std::mutex active_mutex_;
  std::optional<std::string> active_session_id_;  // guarded by active_mutex_
  const std::shared_ptr<ControlBroadcast> control_tx_;
  // Anyone on the network can create and delete sessions: the lines about
  // closing them have a budget each (with locks of their own, taken after the
  // registry's are released).
  logging::LogRateLimiter eviction_log_;
  logging::LogRateLimiter close_log_;
};

}  // namespace kavri::net
