#include "run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app_state.h"
#include "command_dispatcher.h"
#include "embedded_daemon.h"
#include "embedded_page.h"
#include "grpc_log_capture.h"
#include "url_opener.h"
#include "window_app.h"

namespace kavri::desktop {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kIconSize = 32;

// Everything fixed at build time: the window's settings, the page's files
// and the default icon. No permission is granted to the page.
struct CompiledContext {
  window::WindowConfig config;
  window::AssetTable assets;
};

CompiledContext compiled_context() {
  window::WindowConfig config;
  config.product_name = "Kavri";
  config.version = "0.1.0";
  config.application_id = "dev.kavri.desktop";
  config.title = "Kavri";
  config.width = 1040;
  config.height = 720;
  config.min_width = 800;
  config.min_height = 640;
  config.resizable = true;
  config.decorations = true;
  config.start_path = "/index.html";
  config.icon_size = kIconSize;
  config.icon_rgba.reserve(kIconSize * kIconSize * 4);
  for (int i = 0; i < kIconSize * kIconSize; ++i) config.icon_rgba.insert(config.icon_rgba.end(), {0x0F, 0x0F, 0x0F, 0xFF});
  return CompiledContext{std::move(config), embedded_page()};
}

[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "kavri-desktop panicked: %s\n", message.c_str());
  std::fflush(stderr);
  _exit(101);
}

// Builds the compiled-in context on a thread of its own with an 8 MiB stack
// and waits for it.
CompiledContext build_context_on_named_thread() {
  struct Job {
    CompiledContext context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "kavri-context");
        static_cast<Job*>(data)->context = compiled_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) panic(std::string("could not start the context thread: ") + std::strerror(started));
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace

void run() {
  // Nothing of the desktop writes to the terminal: no log output is
  // installed for the daemon core, gRPC's and the toolkit's lines are dropped.
  window::silence_toolkit_messages();
  daemon::discard_uncaptured_grpc_lines();

  start_embedded_daemon();
  std::shared_ptr<AppState> state = AppState::new_with_defaults();

  window::WindowApp::Builder builder;
  builder.plugin(window::url_opener_plugin());
  builder.manage(std::move(state));
  builder.invoke_handler(command_dispatcher);

  CompiledContext context = build_context_on_named_thread();
  const Result<void> outcome = builder.run(std::move(context.config), context.assets);
  if (!outcome) panic("error while running the window application: " + outcome.error().message());
  // Closing the window ends the process at once, also while the embedded
  // daemon serves: no destructor runs, no thread is joined.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace kavri::desktop
