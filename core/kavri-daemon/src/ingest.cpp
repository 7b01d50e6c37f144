/*
 * Turns raw UDP datagrams into media packets for the pipeline's queues. ingest_task parses the
 * address and binds a UDP socket, then loops: each datagram gets the next 16-bit sequence number,
 * a 32-bit timestamp from the wall clock, a copy of its bytes, its arrival instant and the
 * profile's SSRC and payload type, and is then awaited into the queue. The video and audio tasks
 * differ only in their profile. A bad address, bind failure or receive error logs a warning and
 * ends the task.
 */
#include "ingest.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "broken_invariant.h"
#include "close_on_exec.h"
#include "logging.h"
#include "outside_text.h"

namespace kavri::daemon {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// At least as large as any UDP payload, so a datagram is never cut short by this buffer.
constexpr std::size_t kReceiveBufferSize = 65536;

// Splits at the last colon so IPv6 hosts still parse: "[::1]:5004" gives host "::1" and port 5004.
// An empty, non-numeric, partly numeric or above-65535 port, or an unparsable host, yields
// nullopt.
std::optional<udp::endpoint> parse_endpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  boost::system::error_code error;
  auto address = asio::ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  return udp::endpoint(address, static_cast<unsigned short>(port));
}

// The wall clock since the Unix epoch; before it is a broken invariant that
// ends the task (and only the task) with a report on standard error.
std::chrono::system_clock::duration since_unix_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) throw std::runtime_error("the system clock is set before the Unix epoch");
  return since;
}

}  // namespace

// Whole milliseconds since the epoch, cut to 32 bits, then scaled, so the result wraps modulo
// 2^32. For example, 1.0025 s at 90 ticks/ms gives 1002 ms and 90180 ticks.
std::uint32_t media_timestamp(std::chrono::system_clock::duration since, std::uint32_t ticks_per_ms) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto sub_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const auto ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds.count()) * 1000 +
                                             static_cast<std::uint64_t>(sub_ns) / 1000000);
  return ms * ticks_per_ms;
}

asio::awaitable<void> ingest_task(IngestProfile profile, std::string bind_address, PacketSender tx,
                                  std::shared_ptr<MediaActivity> activity) {
  auto stopped = [&](const std::string& reason) {
    logging::logger("kavri_daemon")->warn("{} ingest stopped: {}", profile.name, reason);
  };
  auto endpoint = parse_endpoint(bind_address);
  if (!endpoint) {
    stopped("invalid address \"" + escape_control_characters(bind_address, kEchoedTextLimit) + "\"");
    co_return;
  }
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  socket.open(endpoint->protocol(), error);
  // Each step runs only if the one before succeeded, so one error check covers open and bind.
  if (!error) set_close_on_exec(socket.native_handle());
  if (!error) socket.bind(*endpoint, error);
  if (error) {
    stopped("failed to bind UDP " + bind_address + ": " + error.message());
    co_return;
  }

  std::vector<std::uint8_t> buffer(kReceiveBufferSize, 0);
  // Pre-incremented, so the first packet is 1; after 65535 it wraps to 0.
  std::uint16_t sequence = 0;
  try {
    for (;;) {
      auto [receive_error, size] = co_await socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (receive_error) {
        stopped("failed to receive on " + bind_address + ": " + receive_error.message());
        co_return;
      }
      media::RtpPacket packet;
      packet.sequence = ++sequence;
      // Stamped on receipt rather than taken from the datagram, so the spacing of timestamps
      // follows arrival times.
      packet.timestamp = media_timestamp(since_unix_epoch(), profile.ticks_per_ms);
      packet.payload = SharedBytes::copy_of(std::span<const std::uint8_t>(buffer.data(), size));
      packet.arrival = std::chrono::steady_clock::now();
      packet.ssrc = profile.ssrc;
      // Each datagram is taken as a complete unit.
      packet.marker = true;
      packet.payload_type = profile.payload_type;
      if (activity) activity->record(packet.arrival);
      // Refused only when the media thread has gone: the packet is dropped.
      (void)co_await tx->async_send(boost::system::error_code{}, std::move(packet),
                                    asio::as_tuple(asio::use_awaitable));
    }
  } catch (const std::runtime_error&) {
    // Catches the error since_unix_epoch throws; the report ends this task alone.
    report_broken_invariant("media ingest", std::current_exception());
  }
}

// Fixes the profile to kVideoIngest; the coroutine itself does all the work.
asio::awaitable<void> video_ingest_task(PacketSender video_tx, std::shared_ptr<MediaActivity> activity,
                                        std::string bind_address) {
  return ingest_task(kVideoIngest, std::move(bind_address), std::move(video_tx), std::move(activity));
}

// Same as the video task, with kAudioIngest.
asio::awaitable<void> audio_ingest_task(PacketSender audio_tx, std::shared_ptr<MediaActivity> activity,
                                        std::string bind_address) {
  return ingest_task(kAudioIngest, std::move(bind_address), std::move(audio_tx), std::move(activity));
}

}  // namespace kavri::daemon
