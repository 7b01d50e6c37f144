// gRPC reports why a listening port could not be bound only through its log
// hook (BuildAndStart just returns null). GrpcLogCapture collects the error
// lines gRPC logs while it is alive, so the failure can carry its reason;
// outside a capture, gRPC's lines go to its default output as before, unless
// discard_uncaptured_grpc_lines was called.
#pragma once

#include <string>
#include <vector>

namespace kavri::daemon {

// Captures process-wide: at most one capture is active at a time (a second
// one waits for the first to end). Keeps at most a few dozen lines.
class GrpcLogCapture {
 public:
  GrpcLogCapture();
  ~GrpcLogCapture();
  GrpcLogCapture(const GrpcLogCapture&) = delete;
  GrpcLogCapture& operator=(const GrpcLogCapture&) = delete;

  // The lines gRPC logged so far during this capture, oldest first.
  std::vector<std::string> lines() const;
};

// From now on gRPC's lines logged outside a capture are dropped instead of
// written to standard error (for programs that must stay silent).
void discard_uncaptured_grpc_lines();

}  // namespace kavri::daemon
