// Reaching the daemon's control service: connect to the endpoint and, when a
// local endpoint does not answer, start `kavri-daemon` in the background and
// retry for a short while. Everything it tells the user goes to standard error.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client.h"
#include "error.h"

namespace kavri::ctl {

using Client = kavri::proto::KavriDaemonServiceClient;

inline constexpr const char* kConnectFailure = "Failed to connect to Kavri daemon";
inline constexpr int kRetryAttempts = 10;
inline constexpr std::chrono::milliseconds kRetryPause{250};
// How long one connection attempt may take, TCP and HTTP/2 handshakes
// included.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{3000};
// Pings on a connection that has been quiet this long; unanswered for as
// long again, they end the connection. Together longer than a unary call's
// limit (commands.cpp), so a hung call ends with DEADLINE_EXCEEDED.
inline constexpr std::chrono::milliseconds kKeepalive{10000};

// What connect_to_daemon does to the outside world; `system_env()` gives the
// real one, tests substitute their own.
struct ConnectEnv {
  std::function<Result<std::unique_ptr<Client>>(const std::string& endpoint)> connect;
  std::function<std::optional<std::filesystem::path>()> find_daemon;
  // Starts the program in the background without waiting for it.
  std::function<Result<void>(const std::filesystem::path& program)> start_daemon;
  std::ostream* err = nullptr;

  static ConnectEnv system_env();
};

// A connected client, or the failure "Failed to connect to Kavri daemon" whose
// causes are those of the first attempt. A daemon is started only when
// nothing accepts TCP connections at a local endpoint (the first failure is a
// "tcp connect error"); when something holds the port but does not answer in
// time, the failure is reported without hints and nothing is started. Runs on the calling coroutine's
// executor; the pauses between retries are timers on it. A daemon it starts is
// never waited for and outlives the controller.
boost::asio::awaitable<Result<std::unique_ptr<Client>>> connect_to_daemon(std::string server, ConnectEnv env);
boost::asio::awaitable<Result<std::unique_ptr<Client>>> connect_to_daemon(std::string server);

// The daemon program, found by kavri::find_program (program_lookup.h):
// `kavri-daemon` beside the running controller if such a regular file exists
// (executable or not), else the first executable regular file of that name in
// the PATH directories, else nothing.
std::optional<std::filesystem::path> find_daemon_binary();
// The same search with the controller's own path and PATH given (nullptr:
// PATH unset).
std::optional<std::filesystem::path> find_daemon_binary(const std::optional<std::filesystem::path>& self,
                                                        const char* path_variable);

// Starts `program` with no arguments, its standard streams on the null device,
// inheriting environment and working directory; the child is not waited for.
Result<void> start_in_background(const std::filesystem::path& program);

// True when `server` names the local machine: it contains "127.0.0.1" or
// "localhost" anywhere.
bool is_local_endpoint(const std::string& server);

}  // namespace kavri::ctl
