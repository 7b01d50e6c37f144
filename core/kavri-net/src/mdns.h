// The LAN announcer: a one-way multicast of one compact JSON datagram, sent
// every 3 s to the group 224.0.0.251, port 5354, that tells phones where the
// signaling server is (name, address, port, fingerprint, version).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "error.h"

namespace kavri::net {

// What is announced; also the datagram's keys, in this order.
struct KavriAdvertisement {
  std::string name;         // "Kavri on " + hostname
  std::string hostname;
  std::string ip;           // the address phones are to use
  std::uint16_t port = 0;   // the signaling port (a JSON number)
  std::string fingerprint;
  std::string version;
};

// The datagram payload: compact JSON, keys in member order, no trailing
// newline. Fails when a text is not UTF-8 (it cannot be JSON).
Result<std::string> advertisement_payload(const KavriAdvertisement& advertisement);

// 224.0.0.251:5354.
boost::asio::ip::udp::endpoint default_announce_destination();

inline constexpr std::chrono::seconds kAnnouncePeriod{3};

class MdnsAdvertiser {
 public:
  explicit MdnsAdvertiser(KavriAdvertisement advertisement);

  // Serialises the payload once and spawns the announce task on `executor`,
  // then logs "mDNS service '<name>' broadcasting on _kavri._udp.local"
  // (logger "kavri_net::mdns"), whether or not the task later manages to
  // bind. Fails, with no task started and nothing logged, when the payload
  // cannot be serialised.
  //
  // The task binds a UDP socket to 0.0.0.0:0 (on failure it logs the warning
  // "Failed to bind mDNS advertiser UDP socket" and ends), asks for
  // SO_BROADCAST (a refusal is ignored), then sends the payload to
  // `destination` and waits kAnnouncePeriod, over and over. Send errors are
  // ignored silently: the next period tries again. The task owns its copy of
  // the payload, so it outlives this object; nothing stops it: it ends only
  // when the executor's context is destroyed. Each call starts one more task.
  Result<void> start(boost::asio::any_io_executor executor,
                     boost::asio::ip::udp::endpoint destination = default_announce_destination());

 private:
  KavriAdvertisement advertisement_;
};

}  // namespace kavri::net
