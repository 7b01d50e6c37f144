#include "client.h"

#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kavri::proto {
namespace {

Error transport_error(std::string cause) { return Error(std::move(cause)).context("transport error"); }

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> split_endpoint(std::string_view endpoint) {
  constexpr std::string_view scheme = "http://";
  if (endpoint.substr(0, scheme.size()) != scheme) {
    return Error("invalid endpoint \"" + std::string(endpoint) + "\": expected an http:// URI");
  }
  std::string_view rest = endpoint.substr(scheme.size());
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") {
      return Error("invalid endpoint \"" + std::string(endpoint) + "\": unexpected path");
    }
    rest = rest.substr(0, slash);
  }
  HostPort hp;
  if (!rest.empty() && rest.front() == '[') {  // [v6]:port
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Error("invalid endpoint \"" + std::string(endpoint) + "\"");
    hp.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return Error("invalid endpoint \"" + std::string(endpoint) + "\"");
    hp.port = rest.empty() ? "80" : std::string(rest.substr(1));
  } else {
    auto colon = rest.rfind(':');
    hp.host = std::string(rest.substr(0, colon));
    hp.port = colon == std::string_view::npos ? "80" : std::string(rest.substr(colon + 1));
  }
  bool digits = !hp.port.empty() && hp.port.size() <= 5 &&
                hp.port.find_first_not_of("0123456789") == std::string::npos && std::stoul(hp.port) <= 65535;
  if (hp.host.empty() || !digits) return Error("invalid endpoint \"" + std::string(endpoint) + "\"");
  return hp;
}

// Connects `fd` (non-blocking) to `address`, waiting until `deadline` at most.
// Returns 0 or the errno of the failure (ETIMEDOUT when the deadline passed).
int connect_before(int fd, const addrinfo& address, std::chrono::system_clock::time_point deadline) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) continue;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

// A plain TCP connection to the endpoint, closed at once: tells why the channel
// cannot connect in the operating system's own words.
Result<void> probe_tcp(const HostPort& hp, std::chrono::system_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found); rc != 0) {
    return Error("failed to look up " + hp.host + ": " + gai_strerror(rc));
  }
  int last_errno = ECONNREFUSED;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    last_errno = connect_before(fd, *a, deadline);
    ::close(fd);
    if (last_errno == 0) {
      freeaddrinfo(found);
      return {};
    }
  }
  freeaddrinfo(found);
  return Error(os_error_text(last_errno)).context("tcp connect error");
}

}  // namespace

Result<std::string> endpoint_target(std::string_view endpoint) {
  auto hp = split_endpoint(endpoint);
  if (!hp) return hp.error();
  bool v6 = hp->host.find(':') != std::string::npos;
  return (v6 ? "[" + hp->host + "]" : hp->host) + ":" + hp->port;
}

Result<std::unique_ptr<KavriDaemonServiceClient>> connect(std::string_view endpoint,
                                                          std::optional<std::chrono::milliseconds> time_limit,
                                                          std::optional<std::chrono::milliseconds> keepalive) {
  const auto deadline = time_limit ? std::chrono::system_clock::now() + *time_limit
                                   : std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  auto hp = split_endpoint(endpoint);
  if (!hp) return transport_error(hp.error().message());
  if (auto reachable = probe_tcp(*hp, deadline); !reachable) {
    return reachable.error().context("transport error");
  }
  auto target = endpoint_target(endpoint);
  grpc::ChannelArguments arguments;
  // A reply is as large as what the daemon holds: the paired-device list
  // carries every name the file gave it, with no bound of its own. So any
  // size the daemon can send is taken, rather than gRPC's 4 MiB default, up
  // to the 2 GiB that one message can hold at all.
  arguments.SetMaxReceiveMessageSize(-1);
  if (keepalive) {
    const int ms = static_cast<int>(keepalive->count());
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, ms);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ms);
    // A streaming client sends no data of its own: without this it would
    // stop pinging after two pings.
    arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  auto channel = grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), arguments);
  // Wait for the HTTP/2 connection; a failure to connect ends the wait.
  auto state = channel->GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return transport_error("failed to establish an HTTP/2 connection to " + *target);
    }
    if (!channel->WaitForStateChange(state, deadline)) {
      if (time_limit) return transport_error("Deadline Exceeded");
    }
    state = channel->GetState(/*try_to_connect=*/true);
  }
  return KavriDaemonService::NewStub(channel);
}

}  // namespace kavri::proto
