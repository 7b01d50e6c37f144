#include "connection_table.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace kavri::net {

namespace {

using Ticks = ConnectionActivity::Ticks;

Ticks ticks(ConnectionLease::TimePoint at) { return at.time_since_epoch().count(); }

// False (and nothing changed) when the connection was chosen to give way.
bool set_phase(ConnectionActivity& activity, ConnectionPhase phase) {
  auto current = activity.state.load(std::memory_order_relaxed);
  do {
    if (current & ConnectionActivity::kClosing) return false;
  } while (!activity.state.compare_exchange_weak(current, static_cast<std::uint32_t>(phase),
                                                 std::memory_order_acq_rel));
  return true;
}

bool stamp_phase(ConnectionActivity& activity, ConnectionPhase phase, ConnectionLease::TimePoint now) {
  activity.since.store(ticks(now), std::memory_order_relaxed);
  return set_phase(activity, phase);
}

// Within an address, the smaller gives way first.
int give_way_order(ConnectionPhase phase) {
  switch (phase) {
    case ConnectionPhase::lingering:
      return 0;
    case ConnectionPhase::idle:
      return 1;
    case ConnectionPhase::header:
    case ConnectionPhase::writing:
      return 2;
    default:
      return 3;
  }
}

// (slots its address holds, negated; order of its phase; progress): the
// smallest gives way first. Progress is the start of the wait or the latest
// progress (older first), and for a body the bytes a second it has come at
// since it began (slower first).
using Rank = std::tuple<std::int64_t, int, std::int64_t, Ticks>;

Rank rank(std::size_t held, ConnectionPhase phase, const ConnectionActivity& activity, Ticks now) {
  const Ticks since = activity.since.load(std::memory_order_relaxed);
  std::int64_t progress = since;
  if (phase == ConnectionPhase::body) {
    const Ticks began = activity.body_began.load(std::memory_order_relaxed);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::duration(std::max<Ticks>(now - began, 0)));
    const auto received = activity.body_received.load(std::memory_order_relaxed);
    progress = static_cast<std::int64_t>(received * 1000 / static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 1)));
  }
  return {-static_cast<std::int64_t>(held), give_way_order(phase), progress, since};
}

}  // namespace

PendingConnection::~PendingConnection() {
  if (auto table = asking_.lock()) table->stop_asking(*this);
}

ConnectionLease::ConnectionLease(std::shared_ptr<ConnectionTable> table, std::uint64_t id,
                                 ConnectionActivity& activity)
    : table_(std::move(table)), id_(id), activity_(activity) {}

ConnectionLease::~ConnectionLease() { table_->release(id_); }

void ConnectionLease::on_cancel(std::function<void()> cancel) { table_->on_cancel(id_, std::move(cancel)); }

bool ConnectionLease::awaiting_header(TimePoint now) { return stamp_phase(activity_, ConnectionPhase::header, now); }

bool ConnectionLease::working() { return set_phase(activity_, ConnectionPhase::working); }

bool ConnectionLease::reading_body(TimePoint now, std::size_t received) {
  activity_.body_began.store(ticks(now), std::memory_order_relaxed);
  activity_.body_received.store(received, std::memory_order_relaxed);
  return stamp_phase(activity_, ConnectionPhase::body, now);
}

void ConnectionLease::body_read(TimePoint now, std::size_t received) {
  activity_.body_received.store(received, std::memory_order_relaxed);
  activity_.since.store(ticks(now), std::memory_order_relaxed);
}

bool ConnectionLease::writing(TimePoint now) { return stamp_phase(activity_, ConnectionPhase::writing, now); }

void ConnectionLease::reply_written(TimePoint now) { activity_.since.store(ticks(now), std::memory_order_relaxed); }

bool ConnectionLease::idle(TimePoint now) { return stamp_phase(activity_, ConnectionPhase::idle, now); }

bool ConnectionLease::lingering(TimePoint now) { return stamp_phase(activity_, ConnectionPhase::lingering, now); }

bool ConnectionLease::closing() const {
  return activity_.state.load(std::memory_order_acquire) & ConnectionActivity::kClosing;
}

ConnectionTable::ConnectionTable(std::size_t max_connections, std::size_t per_address, std::size_t max_waiting)
    : max_connections_(max_connections), per_address_(std::max<std::size_t>(per_address, 1)),
      max_waiting_(max_waiting) {}

ConnectionTable::~ConnectionTable() = default;

std::unique_ptr<PendingConnection> ConnectionTable::admit(const Address& address,
                                                          std::unique_ptr<PendingConnection> connection) {
  std::unique_ptr<ConnectionLease> lease;
  std::unique_ptr<PendingConnection> refused;
  Turns turns;
  {
    std::lock_guard lock(mutex_);
    if (!connection->asking_.expired()) {
      connection->asking_.reset();
      --asking_count_;
    }
    auto held = held_.find(address);
    auto waiting = waiting_.find(address);
    // Behind its address's waiting connections, if it has any.
    if (waiting != waiting_.end() || (held != held_.end() && held->second >= per_address_)) {
      if (waiting_count_ >= max_waiting_) {
        refused = std::move(connection);  // closed once the lock is let go
      } else {
        auto& queue = waiting_[address];
        queue.push_back({next_arrival_++, std::move(connection)});
        ++waiting_count_;
        if (queue.size() == 1) note_room_locked(address);
      }
    } else if (entries_.size() >= max_connections_) {
      connection->asking_ = weak_from_this();
      ++asking_count_;
      return connection;
    } else {
      lease = take_slot_locked(address);
    }
    give_free_slots_locked(turns);
  }
  if (lease) connection->serve(std::move(lease));
  serve(turns);
  return nullptr;
}

bool ConnectionTable::make_room(TimePoint now) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mutex_);
    if (closing_ > 0) return true;
    for (;;) {
      Entry* first = nullptr;
      std::uint32_t first_state = 0;
      Rank first_rank{};
      for (auto& [id, entry] : entries_) {
        const auto state = entry.activity.state.load(std::memory_order_acquire);
        if (state & ConnectionActivity::kClosing) continue;
        const auto phase = static_cast<ConnectionPhase>(state);
        if (phase == ConnectionPhase::working) continue;
        const Rank entry_rank = rank(held_[entry.address], phase, entry.activity, ticks(now));
        if (!first || entry_rank < first_rank) {
          first = &entry;
          first_state = state;
          first_rank = entry_rank;
        }
      }
      if (!first) return false;
      // Chosen only if it is still doing what it was seen doing.
      if (!first->activity.state.compare_exchange_strong(first_state, first_state | ConnectionActivity::kClosing,
                                                         std::memory_order_acq_rel)) {
        continue;
      }
      ++closing_;
      cancel = std::move(first->cancel);  // a closing entry never waits again
      break;
    }
  }
  if (cancel) cancel();
  return true;
}

void ConnectionTable::on_cancel(std::uint64_t id, std::function<void()> cancel) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (!(it->second.activity.state.load(std::memory_order_acquire) & ConnectionActivity::kClosing)) {
      it->second.cancel = std::move(cancel);
      return;
    }
  }
  cancel();  // chosen before it could be told how
}

void ConnectionTable::release(std::uint64_t id) {
  Turns turns;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    const Address address = it->second.address;
    const bool made_room = it->second.activity.state.load(std::memory_order_acquire) & ConnectionActivity::kClosing;
    if (made_room) --closing_;
    entries_.erase(it);
    if (--held_[address] == 0) held_.erase(address);
    note_room_locked(address);
    // A slot that was made room for is left free while its askers still
    // ask; any other goes to the connection that has waited the longest, of
    // any address with room.
    if (made_room) {
      give_free_slots_locked(turns);
    } else if (!with_room_.empty()) {
      give_turn_locked(turns);
    }
  }
  serve(turns);
}

void ConnectionTable::stop_asking(PendingConnection& connection) {
  Turns turns;
  {
    std::lock_guard lock(mutex_);
    if (connection.asking_.expired()) return;
    connection.asking_.reset();
    --asking_count_;
    give_free_slots_locked(turns);
  }
  serve(turns);
}

// The waiting connection whose turn is first takes a free slot.
void ConnectionTable::give_turn_locked(Turns& turns) {
  const Address turn = with_room_.begin()->second;
  with_room_.erase(with_room_.begin());
  auto waiting = waiting_.find(turn);
  std::unique_ptr<PendingConnection> next = std::move(waiting->second.front().connection);
  waiting->second.pop_front();
  --waiting_count_;
  turns.emplace_back(std::move(next), take_slot_locked(turn));
  if (waiting->second.empty()) {
    waiting_.erase(waiting);
  } else {
    note_room_locked(turn);
  }
}

// Once no connection asks for room, no slot is kept free while connections
// that may take it wait.
void ConnectionTable::give_free_slots_locked(Turns& turns) {
  while (asking_count_ == 0 && entries_.size() < max_connections_ && !with_room_.empty()) give_turn_locked(turns);
}

void ConnectionTable::serve(Turns& turns) {
  for (auto& [connection, lease] : turns) connection->serve(std::move(lease));
}

// Enters `address` among those with room when it has waiting connections and
// fewer than its share served (entering it twice changes nothing: its key is
// its first waiting connection's arrival).
void ConnectionTable::note_room_locked(const Address& address) {
  auto waiting = waiting_.find(address);
  if (waiting == waiting_.end()) return;
  auto held = held_.find(address);
  if (held != held_.end() && held->second >= per_address_) return;
  with_room_.insert({waiting->second.front().arrival, address});
}

std::unique_ptr<ConnectionLease> ConnectionTable::take_slot_locked(const Address& address) {
  const std::uint64_t id = next_id_++;
  auto [it, added] = entries_.try_emplace(id);
  it->second.address = address;
  ++held_[address];
  return std::make_unique<ConnectionLease>(shared_from_this(), id, it->second.activity);
}

}  // namespace kavri::net
