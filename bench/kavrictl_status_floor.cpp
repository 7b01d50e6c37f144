// The floor for `kavrictl status`: a process that only opens a gRPC channel
// to the endpoint and makes one GetStatus call, with nothing else linked in or
// done. Usage: kavrictl_status_floor [HOST:PORT] (default 127.0.0.1:50051).
#include <grpcpp/grpcpp.h>

#include <cstdio>

#include "kavri.grpc.pb.h"

int main(int argc, char** argv) {
  const char* target = argc > 1 ? argv[1] : "127.0.0.1:50051";
  auto stub = kavri::KavriDaemonService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  kavri::DaemonStatus status;
  grpc::Status result = stub->GetStatus(&context, kavri::GetStatusRequest(), &status);
  if (!result.ok()) {
    std::fprintf(stderr, "GetStatus failed: %s\n", result.error_message().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(status.state()));
  return 0;
}
