// kavrictl: one-shot controller of the Kavri daemon. Parses the command line,
// connects (starting a local daemon when needed), performs one subcommand and
// exits with 0 (done or help), 1 (any failure after parsing) or 2 (usage).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cli.h"
#include "commands.h"
#include "connection.h"

namespace {

boost::asio::awaitable<int> body(std::vector<std::string> args) {
  auto parsed = kavri::ctl::Cli::parse(args, std::cout, std::cerr);
  if (auto* status = std::get_if<int>(&parsed)) co_return *status;
  auto& cli = std::get<kavri::ctl::Cli>(parsed);

  auto client = co_await kavri::ctl::connect_to_daemon(cli.server);
  if (!client) {
    std::cerr << "Error: " << client.error().report() << std::endl;
    co_return 1;
  }
  auto done = kavri::ctl::run_command(cli.command, **client, kavri::ctl::fd_sink(STDOUT_FILENO));
  if (!done) {
    std::cerr << "Error: " << done.error().report() << std::endl;
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write into a pipe whose reader has gone must fail with EPIPE, not end
  // the process, so watch can report it.
  std::signal(SIGPIPE, SIG_IGN);

  // The body is strictly sequential (one connection, one call or stream) and
  // gRPC brings its own threads, so the runtime is one io_context run on the
  // main thread: worker threads would only add to every run's start-up.
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    return 1;
  }

  int status = 1;
  boost::asio::co_spawn(*runtime, body(std::vector<std::string>(argv, argv + argc)),
                        [&status](std::exception_ptr failure, int result) {
                          if (failure) {
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& e) {
                              std::cerr << "Error: " << e.what() << std::endl;
                            }
                            status = 1;
                            return;
                          }
                          status = result;
                        });
  runtime->run();
  std::cout.flush();
  return status;
}
