// gRPC reports why a listening port could not be bound only through its log
// hook (BuildAndStart just returns null). GrpcLogCapture collects the error
// lines gRPC logs while it is alive, so the failure can carry its reason;
// outside a capture, gRPC's lines go to its default output as before.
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

}  // namespace kavri::daemon
