#include "grpc_log_capture.h"

#include <grpc/support/log.h>

#include <atomic>
#include <mutex>

// gRPC's own writer, used for lines logged outside a capture.
void gpr_default_log(gpr_log_func_args* args);

namespace kavri::daemon {
namespace {

constexpr std::size_t kMaxLines = 32;

struct CaptureState {
  std::mutex section;  // held for the whole life of a capture
  mutable std::mutex lines_mutex;
  bool active = false;              // guarded by lines_mutex
  std::vector<std::string> lines;   // guarded by lines_mutex
};

std::atomic<bool> discard_uncaptured{false};

CaptureState& capture_state() {
  static CaptureState* s = new CaptureState();  // gRPC may log during static destruction
  return *s;
}

void log_hook(gpr_log_func_args* args) {
  CaptureState& s = capture_state();
  {
    std::lock_guard lock(s.lines_mutex);
    if (s.active) {
      if (s.lines.size() < kMaxLines && args->message != nullptr) s.lines.emplace_back(args->message);
      return;
    }
  }
  if (!discard_uncaptured.load()) gpr_default_log(args);
}

void install_log_hook() {
  static std::once_flag installed;
  std::call_once(installed, [] { gpr_set_log_function(log_hook); });
}

}  // namespace

GrpcLogCapture::GrpcLogCapture() {
  install_log_hook();
  CaptureState& s = capture_state();
  s.section.lock();
  std::lock_guard lock(s.lines_mutex);
  s.lines.clear();
  s.active = true;
}

GrpcLogCapture::~GrpcLogCapture() {
  CaptureState& s = capture_state();
  {
    std::lock_guard lock(s.lines_mutex);
    s.active = false;
    s.lines.clear();
  }
  s.section.unlock();
}

void discard_uncaptured_grpc_lines() {
  discard_uncaptured.store(true);
  install_log_hook();
}

std::vector<std::string> GrpcLogCapture::lines() const {
  CaptureState& s = capture_state();
  std::lock_guard lock(s.lines_mutex);
  return s.lines;
}

}  // namespace kavri::daemon
