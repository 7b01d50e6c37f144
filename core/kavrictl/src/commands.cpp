/*
 * Turns one parsed subcommand into a call on the daemon's control service, and turns the reply
 * into output lines. run_command visits the command variant and picks, for each alternative, a
 * request type, a stub method and a formatter. unary then makes the call under a ten-second
 * deadline and passes the formatter's lines to the sink, while watch reads a server stream until
 * it ends. Any failed call becomes an Error through status_error, which renders the status code,
 * the quoted message, the detail bytes and the trailing metadata. A failed sink write stops output
 * at once and is returned unchanged.
 */
#include "commands.h"

#include <unistd.h>

#include <absl/status/status.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "format.h"
#include "outside_text.h"
#include "write_all.h"

namespace kavri::ctl {
namespace {

// A daemon answers every unary call at once; one that does not within this
// long is hung, and the call ends with DEADLINE_EXCEEDED.
constexpr std::chrono::seconds kCallTimeLimit{10};

// Debug-style quoting: the text between double quotes with quote, backslash
// and control characters escaped, so the message stays on one line.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char hex[12];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Stops at the first line the sink refuses and returns that failure unchanged, so later lines are
// never offered. An empty vector writes nothing and succeeds.
Result<void> write_lines(const LineSink& out, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (auto written = out(line); !written) return written;
  }
  return {};
}

// One unary call: the reply's lines, or the call's failure.
template <typename Request, typename Reply, typename Method, typename Lines>
Result<void> unary(Client& client, Method method, const Request& request, Lines lines, const LineSink& out) {
  // Each call gets its own context because a grpc::ClientContext serves a single RPC. The deadline
  // is counted from now, so it limits only this call.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallTimeLimit);
  Reply reply;
  // Calls the stub's member function through the pointer. Request and Reply are given explicitly
  // at each call site because an argument written as {} cannot name its own type for deduction.
  grpc::Status status = (client.*method)(&context, request, &reply);
  // The context goes along so the error can list the server's trailing metadata, which the call
  // fills in.
  if (!status.ok()) return status_error(status, context);
  return write_lines(out, lines(reply));
}

// Formatter shared by every CommandResponse reply: exactly one line, the message passed through
// escape_control_characters, so an empty message still gives one empty line.
std::vector<std::string> message_line(const kavri::CommandResponse& reply) {
  return {escape_control_characters(reply.message())};
}

Result<void> watch(Client& client, const LineSink& out) {
  grpc::ClientContext context;
  auto reader = client.StreamStatus(&context, kavri::StreamStatusRequest());
  // Blocks until the server sends initial metadata or the call ends, so the banner follows the
  // daemon's answer to the call.
  reader->WaitForInitialMetadata();
  // After a failed write the stream is cancelled and finished only to end the
  // call cleanly; its status is then the cancellation, and the write error is
  // what the user is told.
  if (auto written = out(kWatchBanner); !written) {
    context.TryCancel();
    (void)reader->Finish();
    return written;
  }
  kavri::DaemonStatus snapshot;
  // Read gives false once the stream ends, cleanly or not, and the outcome is then taken from
  // Finish. A snapshot may produce no lines at all and so add no output.
  while (reader->Read(&snapshot)) {
    if (auto written = write_lines(out, watch_lines(snapshot)); !written) {
      context.TryCancel();
      (void)reader->Finish();
      return written;
    }
  }
  grpc::Status status = reader->Finish();
  if (!status.ok()) return status_error(status, context);
  return {};
}

}  // namespace

// The line is copied with its line feed appended so a single write_all carries both. write_all
// gives 0 on success or an error number, which os_error_text turns into the cause.
LineSink fd_sink(int fd) {
  return [fd](const std::string& line) -> Result<void> {
    const int err = kavri::write_all(fd, line + "\n");
    if (err != 0) return Error("Failed to write to standard output", {os_error_text(err)});
    return {};
  };
}

// Builds one flat message. The details are the raw bytes of error_details() printed as unsigned
// decimals, so the bytes 'A' 'B' give [65, 66] and an empty string gives [].
Error status_error(const grpc::Status& status, const grpc::ClientContext& context) {
  std::string details = "[";
  for (std::size_t i = 0; i < status.error_details().size(); ++i) {
    if (i > 0) details += ", ";
    details += std::to_string(static_cast<unsigned char>(status.error_details()[i]));
  }
  details += "]";
  std::string metadata = "{";
  bool first = true;
  // Trailing metadata is written as "key": "value" pairs in the order the map yields them. Keys
  // and values are copied from string_refs into strings before quoting.
  for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
    if (!first) metadata += ", ";
    first = false;
    metadata += quoted(std::string(key.data(), key.size())) + ": " + quoted(std::string(value.data(), value.size()));
  }
  metadata += "}";
  // gRPC and absl share the canonical numeric status codes, so the cast gives the canonical name,
  // for example UNAVAILABLE for 14.
  std::string code = absl::StatusCodeToString(static_cast<absl::StatusCode>(status.error_code()));
  return Error("status: " + code + ", message: " + quoted(status.error_message()) + ", details: " + details +
               ", metadata: " + metadata);
}

Result<void> run_command(const CliCommand& command, Client& client, const LineSink& out) {
  using S = kavri::KavriDaemonService::Stub;
  // One overload per CliCommand alternative, each returning the Result of its single call.
  // std::visit only compiles if every alternative has a matching overload.
  struct Visitor {
    Client& client;
    const LineSink& out;

    Result<void> operator()(const Status&) const {
      // {} builds an empty request of the type named in the template arguments.
      return unary<kavri::GetStatusRequest, kavri::DaemonStatus>(client, &S::GetStatus, {}, status_lines, out);
    }
    Result<void> operator()(const Watch&) const { return watch(client, out); }
    Result<void> operator()(const Pair&) const {
      return unary<kavri::StartPairingRequest, kavri::PairingInfo>(client, &S::StartPairing, {}, pairing_lines, out);
    }
    Result<void> operator()(const ListDevices&) const {
      return unary<kavri::ListPairedDevicesRequest, kavri::PairedDevicesList>(client, &S::ListPairedDevices, {},
                                                                              device_list_lines, out);
    }
    Result<void> operator()(const Forget& f) const {
      kavri::ForgetDeviceRequest request;
      request.set_device_id(f.device_id);
      return unary<kavri::ForgetDeviceRequest, kavri::CommandResponse>(client, &S::ForgetDevice, request,
                                                                       forget_lines, out);
    }
    Result<void> operator()(const SetCamera& c) const {
      kavri::SetCameraRequest request;
      // Only the options that were given are set, so the daemon can tell an absent option from one
      // given at its default. A torch given as false is still sent as present.
      if (c.facing) request.set_facing(*c.facing);
      if (c.lens) request.set_lens(*c.lens);
      if (c.torch) request.set_torch(*c.torch);
      return unary<kavri::SetCameraRequest, kavri::CommandResponse>(client, &S::SetCamera, request, message_line,
                                                                    out);
    }
    Result<void> operator()(const SetAudio& a) const {
      kavri::SetAudioRequest request;
      request.set_channels(a.channels);
      request.set_quality(a.quality);
      return unary<kavri::SetAudioRequest, kavri::CommandResponse>(client, &S::SetAudio, request, message_line, out);
    }
    Result<void> operator()(const Pause&) const { return paused(true); }
    Result<void> operator()(const Resume&) const { return paused(false); }
    Result<void> operator()(const Disconnect&) const {
      kavri::DisconnectRequest request;
      request.set_reason("CLI requested");
      return unary<kavri::DisconnectRequest, kavri::CommandResponse>(client, &S::Disconnect, request, message_line,
                                                                     out);
    }
    Result<void> operator()(const Diagnostics&) const {
      return unary<kavri::GetDiagnosticsRequest, kavri::DiagnosticsReport>(client, &S::GetDiagnostics, {},
                                                                           diagnostics_lines, out);
    }

    // Pause and Resume share this helper and differ only in the flag they send.
    Result<void> paused(bool value) const {
      kavri::SetPausedRequest request;
      request.set_paused(value);
      return unary<kavri::SetPausedRequest, kavri::CommandResponse>(client, &S::SetPaused, request, message_line,
                                                                    out);
    }
  };
  return std::visit(Visitor{client, out}, command);
}

}  // namespace kavri::ctl
