// The control service's client: the generated stub, and `connect`, which gives a
// stub whose channel has made its HTTP/2 connection, or the transport error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "kavri.grpc.pb.h"

namespace kavri::proto {

using KavriDaemonServiceClient = kavri::KavriDaemonService::Stub;

// The endpoint used by every client unless told otherwise.
inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:50051";

// `endpoint` is an "http://host[:port][/]" URI (port 80 when omitted). Opens a
// plain-text HTTP/2 channel and waits, without a deadline, until it is ready.
// Fails with "transport error" when the text is not such a URI or the TCP
// connection cannot be made (the cause names the operating system's reason).
Result<std::unique_ptr<KavriDaemonServiceClient>> connect(std::string_view endpoint);

// The "host:port" gRPC target of an "http://" endpoint, or an error naming the
// fault.
Result<std::string> endpoint_target(std::string_view endpoint);

}  // namespace kavri::proto
