/*
 * Implements the session registry and the fan-out of control messages. A message sent through a
 * WebRtcSession enters that session's bounded ControlQueue. A forwarder coroutine on the manager's
 * executor moves it into the shared ControlBroadcast, and each Receiver polls it from the
 * broadcast's ring by sequence number. SessionManager keeps records in an id-keyed map with a
 * creation sequence for eviction, plus the active id under a second mutex. Removed records are
 * closed and logged only after the registry locks are released, and a record's destruction closes
 * its queue, which ends its forwarder.
 */
#include "session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "logging.h"
#include "outside_text.h"
#include "sdp_answer.h"
#include "uuid.h"

namespace kavri::net {

namespace {

std::shared_ptr<spdlog::logger> session_log() { return logging::logger("kavri_net::session"); }

}  // namespace

// ---------------------------------------------------------------- ControlBroadcast

ControlBroadcast::ControlBroadcast(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

ControlBroadcast::Receiver::Receiver(std::shared_ptr<ControlBroadcast> channel, std::uint64_t next)
    : channel_(std::move(channel)), next_(next) {}

// The Receiver's shared_ptr keeps the channel alive, so the count can always be lowered here; once
// it reaches 0, send drops messages.
ControlBroadcast::Receiver::~Receiver() {
  std::lock_guard lock(channel_->mutex_);
  --channel_->receivers_;
}

std::optional<ControlMessage> ControlBroadcast::Receiver::try_receive() {
  std::lock_guard lock(channel_->mutex_);
  // Held messages carry sequences from oldest to next_sequence_ - 1. E.g. after 200 sends into a
  // ring of 128, oldest is 72, so a receiver still at 0 jumps to 72 and reads ring_[0].
  const std::uint64_t oldest = channel_->next_sequence_ - channel_->ring_.size();
  if (next_ < oldest) next_ = oldest;  // fell behind: skip what was overwritten
  if (next_ >= channel_->next_sequence_) return std::nullopt;
  return channel_->ring_[next_++ - oldest];
}

bool ControlBroadcast::send(ControlMessage message) {
  std::lock_guard lock(mutex_);
  // With no subscriber nothing is stored and the sequence does not advance, so a later subscriber,
  // which starts at next_sequence_, could not have seen the dropped message anyway.
  if (receivers_ == 0) return false;
  ring_.push_back(std::move(message));
  // capacity_ is at least 1 (see the constructor), so the ring never exceeds it and the newest
  // message always stays.
  if (ring_.size() > capacity_) ring_.pop_front();
  ++next_sequence_;
  return true;
}

std::unique_ptr<ControlBroadcast::Receiver> ControlBroadcast::subscribe(
    const std::shared_ptr<ControlBroadcast>& channel) {
  std::lock_guard lock(channel->mutex_);
  ++channel->receivers_;
  // The new receiver starts at the current next_sequence_, so it sees only messages sent after it
  // subscribed; the count rises under the same lock.
  return std::unique_ptr<Receiver>(new Receiver(channel, channel->next_sequence_));
}

std::size_t ControlBroadcast::receiver_count() const {
  std::lock_guard lock(mutex_);
  return receivers_;
}

// ---------------------------------------------------------------- WebRtcSession

WebRtcSession::WebRtcSession(std::string id, std::shared_ptr<ControlQueue> control_tx)
    : id_(std::move(id)), created_at_(SteadyClock::now()), last_heartbeat_(created_at_),
      stats_{id_, "cool", created_at_, 42.0, 0.001, 78}, control_tx_(std::move(control_tx)) {}

// The queue may be null; closing it makes the forwarder's pending receive complete with an error.
WebRtcSession::~WebRtcSession() {
  if (control_tx_) control_tx_->close();
}

SteadyClock::time_point WebRtcSession::last_heartbeat() const {
  std::lock_guard lock(heartbeat_mutex_);
  return last_heartbeat_;
}

void WebRtcSession::refresh_heartbeat(SteadyClock::time_point at) {
  std::lock_guard lock(heartbeat_mutex_);
  // std::max keeps the heartbeat from moving back when an older instant is passed.
  last_heartbeat_ = std::max(last_heartbeat_, at);
}

SessionStats WebRtcSession::stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

bool WebRtcSession::try_send_control(ControlMessage message) {
  // The queue holds up to kSessionQueueCapacity (64) messages, and try_send does not wait, so a
  // full or closed queue gives false.
  return control_tx_ && control_tx_->try_send(boost::system::error_code{}, std::move(message));
}

// ---------------------------------------------------------------- SessionManager

SessionManager::SessionManager(boost::asio::any_io_executor executor,
                               std::shared_ptr<const MediaActivity> media_activity, std::size_t max_sessions)
    : executor_(std::move(executor)), media_activity_(std::move(media_activity)),
      max_sessions_(std::max<std::size_t>(max_sessions, 1)),
      control_tx_(std::make_shared<ControlBroadcast>(kControlBroadcastCapacity)) {}

void SessionManager::spawn_forwarder(std::shared_ptr<ControlQueue> queue) {
  // The forwarder holds the queue and a broadcast sender, never the registry.
  boost::asio::co_spawn(
      executor_,
      [queue = std::move(queue), broadcast = control_tx_]() -> boost::asio::awaitable<void> {
        for (;;) {
          // as_tuple delivers the error code as a value instead of throwing, so closing the queue
          // ends the loop quietly.
          auto [ec, message] = co_await queue->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
          if (ec) co_return;  // closed: the session record is gone
          // send's result is ignored: with no subscriber the message is simply dropped.
          broadcast->send(std::move(message));
        }
      },
      boost::asio::detached);
}

// Scans linearly for the smallest creation sequence, skipping `keep`; returns nullptr when `keep`
// is the only entry.
std::shared_ptr<WebRtcSession> SessionManager::evict_oldest_locked(const std::string& keep) {
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->first == keep) continue;
    if (oldest == sessions_.end() || it->second.sequence < oldest->second.sequence) oldest = it;
  }
  if (oldest == sessions_.end()) return nullptr;
  // The record is moved out so that the caller can close it after releasing the registry lock.
  auto session = std::move(oldest->second.session);
  sessions_.erase(oldest);
  return session;
}

Result<std::pair<std::string, std::string>> SessionManager::create_session() {
  std::string id = new_uuid_v4();
  auto queue = std::make_shared<ControlQueue>(executor_, kSessionQueueCapacity);
  // The forwarder starts before the record exists. It and the record share the queue, and the
  // forwarder ends once the record is destroyed and the queue closed.
  spawn_forwarder(queue);
  auto session = std::make_shared<WebRtcSession>(id, std::move(queue));

  std::shared_ptr<WebRtcSession> evicted;
  Result<std::pair<std::string, std::string>> result = Error("unset");
  {
    std::lock_guard sessions_lock(sessions_mutex_);
    // Sequences only grow, so the new entry always has the largest and is never picked for
    // eviction. E.g. with a cap of 64, the 65th insertion makes the size 65 and removes the entry
    // with the smallest sequence.
    sessions_.insert_or_assign(id, Entry{std::move(session), next_sequence_++});
    if (sessions_.size() > max_sessions_) evicted = evict_oldest_locked(id);
    {
      // Taken inside sessions_mutex_, which matches the lock order of sessions before active.
      std::lock_guard active_lock(active_mutex_);
      active_session_id_ = id;
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Checked before converting, so sdp_answer is never given a negative millisecond count.
    if (since_epoch.count() < 0) {
      result = Error("the wall clock is before the Unix epoch");
    } else {
      const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
      result = std::pair{id, sdp_answer(millis)};
    }
  }
  // The evicted record is closed and logged with no registry lock held; its queue closes when the
  // last shared_ptr to it goes.
  if (evicted) {
    evicted->close();
    eviction_log_.log(*session_log(), spdlog::level::info, "Closed session {} (registry limit of {} sessions reached)",
                      evicted->id(), max_sessions_);
  }
  return result;
}

Result<void> SessionManager::add_ice_candidate(std::string_view id, std::string_view candidate) {
  std::shared_ptr<WebRtcSession> session;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Error("Session not found");
    // The shared_ptr copy lets the heartbeat be refreshed after the registry lock is released, as
    // the lock order requires.
    session = it->second.session;
  }
  session_log()->trace("Processed ICE candidate for session {}: {}", id, echoed(candidate));
  session->refresh_heartbeat();
  return {};
}

void SessionManager::close_session(std::string_view id) {
  std::shared_ptr<WebRtcSession> removed;
  {
    std::lock_guard sessions_lock(sessions_mutex_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      removed = std::move(it->second.session);
      sessions_.erase(it);
    }
    // The active id is cleared whether or not `id` was found in the map.
    std::lock_guard active_lock(active_mutex_);
    if (active_session_id_ && *active_session_id_ == id) active_session_id_.reset();
  }
  if (removed) {
    removed->close();
    close_log_.log(*session_log(), spdlog::level::info, "Closed session {}", id);
  }
}

std::shared_ptr<WebRtcSession> SessionManager::get_active_session() const {
  // Both locks are taken in the documented order; an active id that is no longer in the map gives
  // nullptr.
  std::lock_guard sessions_lock(sessions_mutex_);
  std::lock_guard active_lock(active_mutex_);
  if (!active_session_id_) return nullptr;
  auto it = sessions_.find(*active_session_id_);
  return it == sessions_.end() ? nullptr : it->second.session;
}

Heartbeat SessionManager::active_heartbeat(SteadyClock::time_point now) const {
  auto session = get_active_session();  // both registry locks released here
  if (!session) return Heartbeat::kNoActiveSession;
  auto latest = session->last_heartbeat();
  if (media_activity_) {
    // Media that arrived before this session existed belongs to an earlier one.
    if (auto media = media_activity_->last(); media && *media >= session->created_at()) {
      latest = std::max(latest, *media);
    }
  }
  // The test is strictly greater, so at exactly 2 s the session is still alive. E.g. latest =
  // creation and now = creation + 2 s gives kAlive, and one nanosecond later gives kSilent.
  return now - latest > kHeartbeatSilence ? Heartbeat::kSilent : Heartbeat::kAlive;
}

bool SessionManager::is_heartbeat_silent(SteadyClock::time_point now) const {
  // kNoActiveSession counts as not silent.
  return active_heartbeat(now) == Heartbeat::kSilent;
}

std::size_t SessionManager::session_count() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

}  // namespace kavri::net
