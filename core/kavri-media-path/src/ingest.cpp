#include "ingest.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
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

// Any UDP payload fits whole in one slot.
constexpr std::size_t kSlotBytes = 65536;

// Up to kIngestBatch datagrams taken in two calls: the first datagram through
// the reactor (asio's receive tries the socket and, finding it empty, queues
// the wait under the descriptor's lock, so an arrival in between is never
// missed), the rest with one recvmmsg of what the socket holds by then. The
// slots are left uninitialised, so only the bytes datagrams were written into
// become resident.
class ReceiveBatch {
 public:
  ReceiveBatch() : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(kIngestBatch * kSlotBytes)) {
    for (std::size_t i = 0; i < kIngestBatch; ++i) {
      slots_[i] = iovec{storage_.get() + i * kSlotBytes, kSlotBytes};
      messages_[i] = mmsghdr{};
      messages_[i].msg_hdr.msg_iov = &slots_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // Where the first datagram is received.
  asio::mutable_buffer first_slot() { return asio::buffer(storage_.get(), kSlotBytes); }

  // After the first datagram came (`first_size` bytes): takes up to
  // kIngestBatch - 1 more the socket already holds, without waiting. Returns
  // how many datagrams the batch holds, the first included; sets `error` when
  // the socket failed (the datagrams counted are still whole).
  std::size_t take_more(int fd, std::size_t first_size, boost::system::error_code& error) {
    messages_[0].msg_len = static_cast<unsigned>(first_size);
    for (;;) {
      const int got = ::recvmmsg(fd, messages_.data() + 1, kIngestBatch - 1, MSG_DONTWAIT, nullptr);
      if (got >= 0) return 1 + static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) error.assign(errno, boost::system::system_category());
      return 1;
    }
  }

  // The i-th datagram of the batch.
  std::span<const std::uint8_t> datagram(std::size_t i) const {
    return {storage_.get() + i * kSlotBytes, messages_[i].msg_len};
  }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::array<iovec, kIngestBatch> slots_{};
  std::array<mmsghdr, kIngestBatch> messages_{};
};

// Asks for the ingest's receive buffer; says once when the kernel grants less
// (net.core.rmem_max caps what an unprivileged socket may ask for).
void ask_for_receive_buffer(udp::socket& socket, int bytes, const IngestProfile& profile) {
  boost::system::error_code error;
  socket.set_option(asio::socket_base::receive_buffer_size(bytes), error);
  // Asio reports the size asked for, not the kernel's doubled bookkeeping.
  asio::socket_base::receive_buffer_size granted;
  socket.get_option(granted, error);
  if (error || granted.value() >= bytes) return;
  logging::logger("kavri_daemon")
      ->warn("{} ingest: the kernel capped the UDP receive buffer at {} bytes ({} asked for; see net.core.rmem_max)",
             profile.name, granted.value(), bytes);
}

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

std::uint32_t media_timestamp(std::chrono::system_clock::duration since, std::uint32_t ticks_per_ms) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto sub_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const auto ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds.count()) * 1000 +
                                             static_cast<std::uint64_t>(sub_ns) / 1000000);
  return ms * ticks_per_ms;
}

asio::awaitable<void> ingest_task(IngestProfile profile, std::string bind_address, PacketSender tx,
                                  std::shared_ptr<MediaActivity> activity, int receive_buffer_bytes) {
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
  if (!error) set_close_on_exec(socket.native_handle());
  if (!error) socket.bind(*endpoint, error);
  if (error) {
    stopped("failed to bind UDP " + bind_address + ": " + error.message());
    co_return;
  }

  ask_for_receive_buffer(socket, receive_buffer_bytes, profile);

  ReceiveBatch batch;
  std::uint16_t sequence = 0;
  try {
    for (;;) {
      auto [receive_error, first_size] =
          co_await socket.async_receive(batch.first_slot(), asio::as_tuple(asio::use_awaitable));
      const std::size_t got = receive_error ? 0 : batch.take_more(socket.native_handle(), first_size, receive_error);
      for (std::size_t i = 0; i < got; ++i) {
        media::RtpPacket packet;
        packet.sequence = ++sequence;
        packet.timestamp = media_timestamp(since_unix_epoch(), profile.ticks_per_ms);
        packet.payload = SharedBytes::copy_of(batch.datagram(i));
        packet.arrival = std::chrono::steady_clock::now();
        packet.ssrc = profile.ssrc;
        packet.marker = true;
        packet.payload_type = profile.payload_type;
        if (activity) activity->record(packet.arrival);
        // Waits only when the queue is full; refused only when the media
        // thread has gone, and then the packet is dropped.
        if (!tx->try_send(boost::system::error_code{}, std::move(packet))) {
          (void)co_await tx->async_send(boost::system::error_code{}, std::move(packet),
                                        asio::as_tuple(asio::use_awaitable));
        }
      }
      if (receive_error) {
        stopped("failed to receive on " + bind_address + ": " + receive_error.message());
        co_return;
      }
    }
  } catch (const std::runtime_error&) {
    report_broken_invariant("media ingest", std::current_exception());
  }
}

asio::awaitable<void> video_ingest_task(PacketSender video_tx, std::shared_ptr<MediaActivity> activity,
                                        std::string bind_address) {
  return ingest_task(kVideoIngest, std::move(bind_address), std::move(video_tx), std::move(activity));
}

asio::awaitable<void> audio_ingest_task(PacketSender audio_tx, std::shared_ptr<MediaActivity> activity,
                                        std::string bind_address) {
  return ingest_task(kAudioIngest, std::move(bind_address), std::move(audio_tx), std::move(activity));
}

}  // namespace kavri::daemon
