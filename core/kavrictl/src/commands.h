// Performing the one subcommand over a connected control client and writing
// its result as text lines.
#pragma once

#include <functional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "cli.h"
#include "connection.h"
#include "error.h"

namespace kavri::ctl {

// Receives one output line (without its line feed) and writes it out whole
// before returning; a failed write ends the subcommand with that failure.
using LineSink = std::function<Result<void>(const std::string& line)>;

// Writes each line with its line feed straight to file descriptor `fd`
// (unbuffered, so every line reaches a pipe as soon as it is produced).
// A write that fails, such as into a pipe whose reader has gone, gives
// "Failed to write to standard output" with the system's reason.
LineSink fd_sink(int fd);

// Makes the call of `command`, writes its output to `out` and gives success,
// or the failed call (see status_error) or write. A unary call without a
// reply within 10 s fails with DEADLINE_EXCEEDED. `watch` has no deadline: it
// returns when the daemon ends the stream (or the connection's keepalive
// gives up on a daemon that stopped answering).
Result<void> run_command(const CliCommand& command, Client& client, const LineSink& out);

// A failed call as an error: "status: CODE, message: \"...\", details: [...],
// metadata: {...}" with the status code's canonical name, the message quoted
// and escaped, the status details' bytes and the server's trailing metadata.
Error status_error(const grpc::Status& status, const grpc::ClientContext& context);

}  // namespace kavri::ctl
