/*
 * Gets a connected control client, starting the daemon when nothing listens at a local endpoint.
 * connect_to_daemon runs the sequence through a ConnectEnv of callbacks, so the connect, program
 * search, process start and error stream can be swapped; system_env supplies the real ones. The
 * order is one attempt, then the locality and listener checks, then the search and start, then
 * timed retries. Hints go to the error stream when no program is found, when the start fails, or
 * when every retry fails.
 */
#include "connection.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "program_lookup.h"

extern char** environ;

namespace kavri::ctl {
namespace {

constexpr const char* kDaemonName = "kavri-daemon";

void print_hints(std::ostream& err, const std::string& server) {
  err << "\n"
      << "Error: Could not connect to Kavri daemon at " << server << "\n"
      << "\n"
      << "The background daemon is not running.\n"
      << "Start it by running:\n"
      << "  kavri-daemon &\n"
      << "\n"
      << "Or launch the Kavri Desktop application.\n"
      << "\n"
      << std::flush;
}

// The transport's failure says that no TCP connection could be made at all.
bool nothing_listens(const Error& failure) {
  const auto& causes = failure.causes();
  // Looks for an exact match among the listed causes. A failure without it counts as something
  // holding the port.
  return std::find(causes.begin(), causes.end(), "tcp connect error") != causes.end();
}

}  // namespace

bool is_local_endpoint(const std::string& server) {
  return server.find("127.0.0.1") != std::string::npos || server.find("localhost") != std::string::npos;
}

std::optional<std::filesystem::path> find_daemon_binary(const std::optional<std::filesystem::path>& self,
                                                        const char* path_variable) {
  return find_program(kDaemonName, self, path_variable);
}

std::optional<std::filesystem::path> find_daemon_binary() { return find_program(kDaemonName); }

Result<void> start_in_background(const std::filesystem::path& program) {
  posix_spawn_file_actions_t actions;
  // The posix_spawn functions return an error number instead of setting errno, so rc itself goes
  // to os_error_text.
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return Error(os_error_text(rc));
  for (int fd : {0, 1, 2}) {
    // Descriptor 0 is opened read-only and 1 and 2 write-only, all on /dev/null, so the child
    // prints nothing to the controller's terminal or pipe.
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::string path = program.string();
  // argv[0] is the path itself and no other arguments follow. path lives until after the spawn
  // call, so the pointers into it stay valid.
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn (not the p-variant): the path is used as it is, never searched
  // or handed to a shell.
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  // The file actions are released whether or not the spawn succeeded.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error("failed to start " + path, {os_error_text(rc)});
  return {};
}

ConnectEnv ConnectEnv::system_env() {
  ConnectEnv env;
  env.connect = [](const std::string& endpoint) {
    // Every attempt, first and retries alike, uses the same time limit and keepalive.
    return kavri::proto::connect(endpoint, kConnectTimeLimit, kKeepalive);
  };
  env.find_daemon = [] { return find_daemon_binary(); };
  env.start_daemon = start_in_background;
  env.err = &std::cerr;
  return env;
}

boost::asio::awaitable<Result<std::unique_ptr<Client>>> connect_to_daemon(std::string server, ConnectEnv env) {
  auto first = env.connect(server);
  if (first) co_return std::move(first);
  // Only the first attempt's error is kept, and it is what every failing path returns; errors from
  // retries are dropped.
  Error failure = first.error().context(kConnectFailure);
  std::ostream& err = *env.err;

  if (!is_local_endpoint(server)) co_return failure;
  // Something holds the port (a stopped or hung daemon, another program):
  // a second daemon could not take it, so none is started.
  if (!nothing_listens(first.error())) co_return failure;
  auto program = env.find_daemon();
  if (!program) {
    print_hints(err, server);
    co_return failure;
  }
  err << "=> Kavri daemon is not running. Starting in background..." << std::endl;
  if (!env.start_daemon(*program)) {
    print_hints(err, server);
    co_return failure;
  }
  // The timer waits on the coroutine's executor, so each pause suspends the coroutine instead of
  // blocking its thread.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Ten retries 250 ms apart give a freshly started daemon about 2.5 s to accept a connection.
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    timer.expires_after(kRetryPause);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto retry = env.connect(server);
    if (retry) {
      err << "=> Connected to Kavri daemon." << std::endl;
      co_return std::move(retry);
    }
  }
  print_hints(err, server);
  co_return failure;
}

boost::asio::awaitable<Result<std::unique_ptr<Client>>> connect_to_daemon(std::string server) {
  return connect_to_daemon(std::move(server), ConnectEnv::system_env());
}

}  // namespace kavri::ctl
