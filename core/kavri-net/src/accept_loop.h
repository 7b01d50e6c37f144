// The signaling server's accepting: one task per event loop, each on its own
// duplicate of the one listening socket, handing what it accepts to the
// shared connection table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>

#include "connection_table.h"
#include "http_connection.h"
#include "http_limits.h"
#include "router.h"

namespace kavri::net {

using LoopAcceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, LoopExecutor>;

// Episodes of accepting failing for want of descriptors (the process's or the
// system's): failures less than a minute apart are one episode. (Accepting
// fails so whenever no descriptor is free, with or without a connection to
// take: a server at its limit fails and succeeds by turns as descriptors free
// up.) Any thread may call it.
class DescriptorShortage {
 public:
  // Notes a failure at `now`; true when it begins an episode.
  bool begins(std::chrono::steady_clock::time_point now);

 private:
  using Ticks = std::chrono::steady_clock::rep;
  static constexpr Ticks kNone = std::numeric_limits<Ticks>::min();
  std::atomic<Ticks> last_{kNone};  // the latest failure
};

// Accepts on `acceptor` (a duplicate of the listening socket, taken out of
// its loop's event set and closed when the task ends) until it is closed or
// its loop stops, serving each connection with serve_connection on this loop
// once `table` admits it. While every slot is taken, the one connection it
// holds waits (the others in the listen backlog) and room is asked for every
// 5 ms. When accepting fails for want of descriptors the loop retries every
// 50 ms and logs one warning (target kavri_net::http) per episode of
// `shortage`; other failures (a connection that died before it was taken)
// are waited out the same way.
boost::asio::awaitable<void, LoopExecutor> accept_connections(LoopAcceptor acceptor,
                                                              std::shared_ptr<ConnectionTable> table,
                                                              std::shared_ptr<const Router> router, HttpLimits limits,
                                                              std::shared_ptr<DescriptorShortage> shortage);

// Closes a duplicated listening descriptor so that its loop's event set
// forgets it: the descriptor is taken out of the set before it is closed,
// which closing alone would not do while another duplicate keeps the socket
// open.
void close_duplicate(LoopAcceptor& acceptor);

}  // namespace kavri::net
