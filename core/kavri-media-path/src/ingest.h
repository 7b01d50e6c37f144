// The two UDP ingest tasks, one per medium. Each owns its socket, takes the
// datagrams in batches (up to kIngestBatch, as many as the socket holds),
// wraps each whole, in order, in an RtpPacket whose header values are made up
// on its arrival (no RTP header is parsed; any sender is accepted), records
// the arrival in the shared MediaActivity, and sends the packet into its
// queue, waiting while the queue is full (the socket's buffer then takes what
// arrives meanwhile).
//
// A task whose address does not parse or cannot be bound, or whose receive
// fails, ends at once (dropping its queue sender) with a warning (target
// kavri_daemon) naming the medium, the address and the reason, e.g.
// "Video ingest stopped: failed to bind UDP 0.0.0.0:8445: Address already in
// use". When the kernel grants a smaller receive buffer than the task asks
// for, the task says so once (a warning on the same target, e.g. "Video
// ingest: the kernel capped the UDP receive buffer at 212992 bytes (4194304
// asked for; see net.core.rmem_max)") and goes on; the tasks write no other
// log lines.
// A packet the queue refuses (the media thread is gone) is dropped and the
// task goes on receiving. There is no stop: the tasks live with the executor
// they run on (the daemon runs them on the media thread, pipeline.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "media_activity.h"
#include "media_clock.h"
#include "packet_queue.h"

namespace kavri::daemon {

inline constexpr std::string_view kVideoIngestAddress = "0.0.0.0:8445";
inline constexpr std::string_view kAudioIngestAddress = "0.0.0.0:8444";

// The receive buffer (SO_RCVBUF) each ingest socket asks for: some tens of
// milliseconds of 1200-byte datagrams at 100,000 a second, what the socket
// must hold while the task waits on a full queue or for the CPU.
inline constexpr int kIngestReceiveBufferBytes = 4 << 20;
// The most datagrams taken from the socket in one go. Each takes a 64 KiB slot (any
// UDP payload fits whole), so a task reserves kIngestBatch x 64 KiB, of which
// only what datagrams filled becomes resident.
inline constexpr std::size_t kIngestBatch = 16;

// What distinguishes the media: the timestamp's ticks per millisecond, the
// stream number, the payload type and the name the warnings use.
struct IngestProfile {
  std::uint32_t ticks_per_ms;
  std::uint32_t ssrc;
  std::uint8_t payload_type;
  const char* name = "Media";
};
inline constexpr IngestProfile kVideoIngest{media::kVideoClockRate / 1000, 1, 96, "Video"};
inline constexpr IngestProfile kAudioIngest{media::kAudioClockRate / 1000, 2, 111, "Audio"};

// The media clock value of a wall-clock instant given as the duration since
// the Unix epoch: (milliseconds x ticks_per_ms) modulo 2^32.
std::uint32_t media_timestamp(std::chrono::system_clock::duration since_unix_epoch, std::uint32_t ticks_per_ms);

// `bind_address` is "ip:port" (IPv4 or bracketed IPv6); the daemon passes
// kVideoIngestAddress / kAudioIngestAddress. `activity` may be null.
// `receive_buffer_bytes` is the SO_RCVBUF asked for.
boost::asio::awaitable<void> ingest_task(IngestProfile profile, std::string bind_address, PacketSender tx,
                                         std::shared_ptr<MediaActivity> activity,
                                         int receive_buffer_bytes = kIngestReceiveBufferBytes);

boost::asio::awaitable<void> video_ingest_task(PacketSender video_tx, std::shared_ptr<MediaActivity> activity,
                                               std::string bind_address = std::string(kVideoIngestAddress));
boost::asio::awaitable<void> audio_ingest_task(PacketSender audio_tx, std::shared_ptr<MediaActivity> activity,
                                               std::string bind_address = std::string(kAudioIngestAddress));

}  // namespace kavri::daemon
