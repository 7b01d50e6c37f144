// The control service's client: the generated stub, and `connect`, which gives a
// stub whose channel has made its HTTP/2 connection, or the transport error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "kavri.grpc.pb.h"

namespace kavri::proto {

using KavriDaemonServiceClient = kavri::KavriDaemonService::Stub;

// The endpoint used by every client unless told otherwise.
inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:50051";

// `endpoint` is an "http://host[:port][/]" URI (port 80 when omitted). Opens a
// plain-text HTTP/2 channel and waits until it is ready: without a deadline
// when `time_limit` is empty, else for at most that long (the TCP probe
// included). Fails with "transport error" when the text is not such a URI, the
// TCP connection cannot be made (the cause names the operating system's
// reason), the HTTP/2 connection fails, or the time limit passes first (cause
// "Deadline Exceeded"; while the TCP connection is still being made, "tcp
// connect error" caused by "Connection timed out (os error 110)").
//
// Replies of any size are received (up to the 2 GiB a protobuf message can
// hold): memory is bounded by what the endpoint sends, which for the daemon
// is the paired-device list it holds.
//
// With `keepalive`, the channel sends an HTTP/2 ping after that long without
// traffic, also on a long call that receives nothing, and drops the
// connection (failing its calls) when a ping is not answered within the same
// time: a peer that stops answering then ends a stream with an error.
Result<std::unique_ptr<KavriDaemonServiceClient>> connect(
    std::string_view endpoint, std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
    std::optional<std::chrono::milliseconds> keepalive = std::nullopt);

// The "host:port" gRPC target of an "http://" endpoint, or an error naming the
// fault.
Result<std::string> endpoint_target(std::string_view endpoint);

}  // namespace kavri::proto
