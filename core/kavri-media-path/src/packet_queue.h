// The two bounded packet queues between the ingest tasks and the media thread.
// Sends wait while the queue is full (the media path's only flow control: the
// ingest then reads no datagram and the socket buffer takes the overflow) and
// fail once the media thread has closed the queue on its way out.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>

#include "rtp_packet.h"

namespace kavri::daemon {

inline constexpr std::size_t kPacketQueueCapacity = 32;

// Thread-safe: the ingest tasks may send from any thread (the daemon runs
// them on the media thread, which receives).
using PacketQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, media::RtpPacket)>;
using PacketSender = std::shared_ptr<PacketQueue>;

}  // namespace kavri::daemon
