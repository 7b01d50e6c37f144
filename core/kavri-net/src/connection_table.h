// Who holds the signaling server's connection slots, and which connection
// gives way when they are all taken. Shared by every event loop of one server,
// so the caps are totals over all its threads. The table reads no clock: the
// instants it compares are the ones its callers give (a connection stamps its
// own progress, the one asking for room says when).
//
// - At most `max_connections` connections are served at once, at most
//   `per_address` of them for one client address. A connection from an
//   address at its share waits here, unread, until a slot frees that its
//   address may take (at most `max_waiting` wait so in all; beyond that a new
//   one is closed at once). Freed slots go to the waiting connections in the
//   order they came, whatever their address.
// - When every slot is taken, make_room() closes one connection without a
//   reply so that the asker can be served: one from the address that holds
//   the most slots at that moment (so a client with a few connections, a
//   phone behind a crowd, keeps them), and of that address's, the one that
//   has made the least progress: a lingering one (answered, reading on only
//   so its client sees the reply) first, then an idle keep-alive one, then
//   one waiting for its header or for its reply to be taken (the one whose
//   wait or latest progress began the longest ago), then a body reader (the
//   one whose body has come the slowest, bytes a second since it began).
//   Addresses that hold as many slots are told apart by that same order.
//   Connections being worked on (newly admitted and not yet waiting, or being
//   answered) never give way: that lasts until their first wait or a
//   handler's call. One is closed at a time, and the slot it frees is left to
//   the connections that asked for room, as long as one of them still asks
//   (was handed back by admit() and has neither come again nor been
//   destroyed). Once none does (each was served, or waits for its address's
//   turn after all, or was dropped), free slots go to the waiting
//   connections as any freed slot does.
//
// A connection's phase changes touch only its own record (atomics), never the
// table's lock: a request costs no wait for another thread. The lock (which
// guards every member of the table) is taken when a connection is admitted,
// ends or is chosen to give way.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace kavri::net {

class ConnectionTable;

// What a served connection is doing, for the choice of one to give way.
enum class ConnectionPhase : std::uint32_t { working, lingering, idle, header, writing, body };

// A served connection's phase and progress, written by the connection without
// the table's lock and read by whoever looks for a connection to close. The
// instants are steady-clock ticks. `closing` is set once, by that choice, and
// ends the connection's right to change its phase.
struct ConnectionActivity {
  static constexpr std::uint32_t kClosing = 1u << 31;
  using Ticks = std::chrono::steady_clock::rep;
  std::atomic<std::uint32_t> state{static_cast<std::uint32_t>(ConnectionPhase::working)};
  std::atomic<Ticks> since{0};  // the phase's start or its latest progress
  std::atomic<Ticks> body_began{0};
  std::atomic<std::uint64_t> body_received{0};
};

// One served connection's place in the table, released when it is destroyed.
// A connection starts being worked on (it cannot give way) until it says what
// it waits for. Each call that changes the phase returns false, with nothing
// changed, when the connection was chosen to give way: it must then end
// without reading on or replying. (body_read() and reply_written() only stamp
// progress, and closing() tells whether it was so chosen.) Only the connection's own task calls
// these; the instants are its clock's (steady time).
class ConnectionLease {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ConnectionLease(std::shared_ptr<ConnectionTable> table, std::uint64_t id, ConnectionActivity& activity);
  ~ConnectionLease();
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;

  // How to end the connection's wait (for a header, a body, the next request
  // or the reply's progress) from any thread, given once before the first
  // wait. Called at once when the connection was chosen to give way before.
  void on_cancel(std::function<void()> cancel);

  // Waits for (the rest of) a request's header from `now`.
  bool awaiting_header(TimePoint now);
  // The request's header has been read, or has failed to be: the connection
  // is answered (or closed) next, or reads the body.
  bool working();
  // Reads the request's body from `now`, `received` bytes of it already in
  // hand; its arrival is told by body_read().
  bool reading_body(TimePoint now, std::size_t received);
  // The body has `received` bytes so far, the latest of them at `now`.
  void body_read(TimePoint now, std::size_t received);
  // Writes the reply from `now`; its progress is told by reply_written().
  bool writing(TimePoint now);
  // Bytes of the reply went out at `now`.
  void reply_written(TimePoint now);
  // Waits for the next request on a kept-alive connection from `now`.
  bool idle(TimePoint now);
  // Answered, and reading on (dropping what comes) from `now` so that the
  // client sees its reply rather than a reset.
  bool lingering(TimePoint now);
  bool closing() const;

 private:
  std::shared_ptr<ConnectionTable> table_;
  std::uint64_t id_;
  ConnectionActivity& activity_;  // the table's entry, which outlives the lease
};

// An accepted connection the table has not served yet. Destroying it, served
// or not, is the caller's business (a socket closes with it); destroying one
// that the table handed back tells the table that it asks for room no more.
class PendingConnection {
 public:
  virtual ~PendingConnection();
  // Starts serving it, holding `lease` until it ends. Called without the
  // table's lock, from whichever thread admitted it or freed its slot.
  virtual void serve(std::unique_ptr<ConnectionLease> lease) = 0;

 private:
  friend class ConnectionTable;
  // The table that handed it back for want of a slot, until it comes to
  // admit() again; only its holder's thread touches it.
  std::weak_ptr<ConnectionTable> asking_;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  using Address = boost::asio::ip::address;
  using TimePoint = ConnectionLease::TimePoint;

  // `per_address` of 0 counts as 1. Must be owned by a shared pointer.
  ConnectionTable(std::size_t max_connections, std::size_t per_address, std::size_t max_waiting);
  ~ConnectionTable();

  // Serves `connection` from `address` now, or lets it wait for its
  // address's turn (or closes it, the waiting room being full); or, when
  // every slot is taken and its address would be served, hands it back
  // untouched: the caller then holds it (and admits nothing else) and asks
  // for room until a slot frees, giving it here again each time (or
  // destroying it). Checking and taking the slot under one lock keeps the cap
  // exact however many threads admit at once.
  std::unique_ptr<PendingConnection> admit(const Address& address, std::unique_ptr<PendingConnection> connection);

  // Starts closing the connection that gives way first at `now`, unless one
  // is being closed already. False when none may be closed.
  bool make_room(TimePoint now);

 private:
  friend class ConnectionLease;
  friend class PendingConnection;
  struct Entry {
    Address address;
    ConnectionActivity activity;
    std::function<void()> cancel;
  };
  struct Waiting {
    std::uint64_t arrival;
    std::unique_ptr<PendingConnection> connection;
  };
  // Waiting connections given a slot under the lock, served once it is let go.
  using Turns = std::vector<std::pair<std::unique_ptr<PendingConnection>, std::unique_ptr<ConnectionLease>>>;

  void on_cancel(std::uint64_t id, std::function<void()> cancel);
  void release(std::uint64_t id);
  void stop_asking(PendingConnection& connection);
  void give_turn_locked(Turns& turns);
  void give_free_slots_locked(Turns& turns);
  static void serve(Turns& turns);
  std::unique_ptr<ConnectionLease> take_slot_locked(const Address& address);
  void note_room_locked(const Address& address);

  const std::size_t max_connections_;
  const std::size_t per_address_;
  const std::size_t max_waiting_;
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;          // guarded by mutex_
  std::map<Address, std::size_t> held_;             // slots per address; guarded by mutex_
  std::map<Address, std::deque<Waiting>> waiting_;  // guarded by mutex_
  // (arrival of its first waiting connection, address) of each address with
  // waiting connections and fewer than `per_address_` served: the earliest
  // is served next.
  std::set<std::pair<std::uint64_t, Address>> with_room_;  // guarded by mutex_
  std::size_t waiting_count_ = 0;                          // guarded by mutex_
  std::size_t closing_ = 0;                                // guarded by mutex_
  // Connections handed back that still ask for room: while there are any, a
  // slot freed by one that gave way is left free for them.
  std::size_t asking_count_ = 0;  // guarded by mutex_
  std::uint64_t next_id_ = 0;                              // guarded by mutex_
  std::uint64_t next_arrival_ = 0;                         // guarded by mutex_
};

}  // namespace kavri::net
