#include "run_daemon.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/grpcpp.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "awaiting_pipewire.h"
#include "demo_data.h"
#include "grpc_log_capture.h"
#include "ingest.h"
#include "logging.h"
#include "mdns.h"
#include "paired_device_file.h"
#include "sink_factories.h"
#include "service.h"
#include "signaling_server.h"
#include "status_ticker.h"
#include "whip.h"

namespace kavri::daemon {
namespace {

constexpr std::size_t kStatusChannelCapacity = 100;
// The largest control request accepted: far above any honest request, and
// small enough that the texts a request stores keep every status snapshot
// (and so the ring of them) small. gRPC refuses larger ones with
// RESOURCE_EXHAUSTED before any method runs.
constexpr int kMaxControlRequestBytes = 64 * 1024;
constexpr int kMinClientPingIntervalMs = 5000;

auto log() { return logging::logger("kavri_daemon"); }

void log_start() { log()->info("Starting Kavri Daemon v{}...", kVersion); }

// Before the first visible step: a second daemon on the same home would
// otherwise run on, and each would rewrite the file without the phones the
// other paired.
Result<void> claim_paired_device_file(DaemonCore& core) {
  auto claim = kavri::net::PairedDeviceLock::claim(kavri::net::config_dir());
  if (!claim) return claim.error();
  if (!claim->held()) {
    log()->warn("Paired-device file not locked, another daemon could overwrite it: {}", claim->not_held_reason());
  }
  core.paired_device_lock.emplace(std::move(*claim));
  return {};
}

// The common soft limit of 1,024 descriptors is soon reached by a signaling
// server that LAN clients may flood: the soft limit is raised to the hard
// one, for the whole process, before anything opens many. The signaling
// server is then sized from the limit in force.
void raise_open_file_limit(DaemonCore& core) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log()->warn("Open file limit unknown: {}", std::system_category().message(errno));
    return;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    } else {
      log()->warn("Open file limit stays at {}: {}", limit.rlim_cur, std::system_category().message(errno));
    }
  }
  core.open_file_limit = limit.rlim_cur;
}

// The camera and microphone (PipeWire when it runs for the user, mock sinks
// otherwise, which give way to PipeWire's once a server appears for the
// user), opened by the pipeline, which then runs on its own thread.
void start_media_pipeline(DaemonCore& core) {
  core.pipeline.emplace(
      MediaPipeline::start(core.executor, sink::await_pipewire_server(sink::create_default_video_sink("Phone Camera")),
                           sink::await_pipewire_server(sink::create_default_audio_sink("Phone Mic"))));
}

// On the media thread, whose queues they feed (pipeline.h says why).
void start_ingest_tasks(DaemonCore& core) {
  core.media_activity = std::make_shared<MediaActivity>();
  core.pipeline->run_on_media_thread(
      video_ingest_task(core.pipeline->video_tx(), core.media_activity, std::string(kVideoIngestAddress)));
  core.pipeline->run_on_media_thread(
      audio_ingest_task(core.pipeline->audio_tx(), core.media_activity, std::string(kAudioIngestAddress)));
}

void create_shared_state(DaemonCore& core) { core.state = make_shared_state(); }

void create_status_channel(DaemonCore& core) { core.status_tx = StatusChannel::create(kStatusChannelCapacity); }

// Before any other user can see the state, so nothing is published.
void apply_simulated_phone(DaemonCore& core) {
  if (!core.args.dev_simulate_connected) return;
  core.state->with([](DaemonSharedState& s) {
    s.connection_state = kavri::StateConnected;
    s.connected_device = demo_phone();
    s.session_id = "sess-dev-001";
    s.message = "Connected to Pixel 8";
    s.status_changed();
  });
}

// Loads the paired-device file from HOME.
void create_pairing_manager(DaemonCore& core) {
  log()->info("Pairing links and the LAN announcement tell phones the address {}", core.args.bind_ip);
  core.pairing_manager = std::make_shared<kavri::net::PairingManager>(core.args.bind_ip, core.args.whip_port,
                                                                      std::string(kDesktopFingerprint));
}

void create_session_registry(DaemonCore& core) {
  core.session_manager = std::make_shared<kavri::net::SessionManager>(core.executor, core.media_activity);
}

// Kept by run_daemon for as long as the daemon runs.
std::unique_ptr<SignalingServer> start_signaling_server(DaemonCore& core) {
  kavri::net::WhipServerState<DaemonSharedState> whip{core.session_manager, core.pairing_manager, core.state,
                                                      make_session_started_callback(core.status_tx),
                                                      make_session_closed_callback(core.status_tx)};
  auto router = std::make_shared<const kavri::net::Router>(kavri::net::create_whip_router(std::move(whip)));
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), core.args.whip_port);
  const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
  return SignalingServer::start(endpoint, std::move(router),
                                fit_to_open_files(kavri::net::HttpLimits{}, core.open_file_limit, loops), loops);
}

// Tells phones on the LAN where the signaling server is. Best effort: a
// payload that cannot be written skips the announcement, nothing more.
void start_announcer(DaemonCore& core) {
  kavri::net::KavriAdvertisement advertisement;
  advertisement.name = "Kavri on " + core.args.hostname;
  advertisement.hostname = core.args.hostname;
  advertisement.ip = core.args.bind_ip;
  advertisement.port = core.args.whip_port;
  advertisement.fingerprint = std::string(kDesktopFingerprint);
  advertisement.version = std::string(kVersion);
  kavri::net::MdnsAdvertiser advertiser(std::move(advertisement));
  if (auto started = advertiser.start(core.executor); !started) {
    log()->warn("mDNS announcement skipped: {}", started.error().message());
  }
}

void start_status_ticker(DaemonCore& core) {
  spawn_status_ticker(core.executor, core.state, core.status_tx, core.session_manager);
}

// The operating system's reason in gRPC's bind failure report, which reads
// like `... {syscall:"bind", os_error:"Address already in use", errno:98, ...`
// (the keys come in no fixed order);
// given as "Address already in use (os error 98)", or empty when absent.
std::string os_reason(const std::vector<std::string>& grpc_lines) {
  constexpr std::string_view kText = "os_error:\"";
  constexpr std::string_view kNumber = "errno:";
  for (const auto& line : grpc_lines) {
    auto text = line.find(kText);
    if (text == std::string::npos) continue;
    text += kText.size();
    auto text_end = line.find('"', text);
    if (text_end == std::string::npos) continue;
    std::string reason = line.substr(text, text_end - text);
    if (auto number = line.find(kNumber); number != std::string::npos) {
      number += kNumber.size();
      auto number_end = line.find_first_not_of("0123456789", number);
      if (number_end != number) reason += " (os error " + line.substr(number, number_end - number) + ")";
    }
    return reason;
  }
  return {};
}

// "transport error", caused by the address, caused by the operating
// system's reason (or, when gRPC's lines carry none, those lines).
Error bind_error(const std::string& address, const std::vector<std::string>& grpc_lines) {
  std::vector<std::string> causes{"failed to listen on " + address};
  if (auto reason = os_reason(grpc_lines); !reason.empty()) {
    causes.push_back(std::move(reason));
  } else {
    causes.insert(causes.end(), grpc_lines.begin(), grpc_lines.end());
  }
  return Error("transport error", std::move(causes));
}

// Serves the control service on 127.0.0.1 at the gRPC port; returns only when
// it cannot. gRPC's SO_REUSEPORT is switched off so that a taken port is a
// failure here rather than a second listener sharing the port.
boost::asio::awaitable<Error> serve_control_service(DaemonCore& core) {
  auto service = std::make_shared<KavriDaemonServiceImpl>(core.state, core.pairing_manager, core.status_tx);
  const std::string address = "127.0.0.1:" + std::to_string(core.args.grpc_port);
  log()->info("gRPC IPC server listening on {}", address);

  std::unique_ptr<grpc::Server> server;
  std::vector<std::string> grpc_lines;
  {
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.SetMaxReceiveMessageSize(kMaxControlRequestBytes);
    // Clients may check a long stream with pings every few seconds (kavrictl
    // watch does) without being told to calm down.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, kMinClientPingIntervalMs);
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(service.get());
    GrpcLogCapture capture;
    server = builder.BuildAndStart();
    grpc_lines = capture.lines();
  }
  if (!server) co_return bind_error(address, grpc_lines);

  // gRPC serves on its own threads and has no "stopped" event to await; as
  // nothing ever shuts the server down, this task simply keeps it (and the
  // service it serves) alive for the life of the process. Nothing cancels the
  // timer, so the wait never ends.
  boost::asio::steady_timer forever(core.executor, boost::asio::steady_timer::time_point::max());
  for (;;) co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

void on_session_started(DaemonSharedState& locked_state, const std::string& session_id, StatusChannel& status_tx) {
  locked_state.mark_connected(session_id);
  status_tx.publish(locked_state.snapshot());
}

SessionStartedCallback make_session_started_callback(std::shared_ptr<StatusChannel> status_tx) {
  return [status_tx = std::move(status_tx)](DaemonSharedState& locked_state, const std::string& session_id) {
    on_session_started(locked_state, session_id, *status_tx);
  };
}

void on_session_closed(DaemonSharedState& locked_state, const std::string& session_id, StatusChannel& status_tx) {
  const bool streaming = locked_state.connection_state == kavri::StateConnected ||
                         locked_state.connection_state == kavri::StateReconnecting;
  if (!streaming || locked_state.session_id != session_id) return;
  locked_state.mark_disconnected();
  status_tx.publish(locked_state.snapshot());
}

SessionClosedCallback make_session_closed_callback(std::shared_ptr<StatusChannel> status_tx) {
  return [status_tx = std::move(status_tx)](DaemonSharedState& locked_state, const std::string& session_id) {
    on_session_closed(locked_state, session_id, *status_tx);
  };
}

boost::asio::awaitable<Result<void>> run_daemon(DaemonArgs args) {
  // (g++ 12 mishandles a co_await inside a braced initialiser: keep it apart.)
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  DaemonCore core;
  core.executor = std::move(executor);
  core.args = std::move(args);
  log_start();
  if (auto claimed = claim_paired_device_file(core); !claimed) co_return claimed.error();
  raise_open_file_limit(core);
  start_media_pipeline(core);
  start_ingest_tasks(core);
  create_shared_state(core);
  create_status_channel(core);
  apply_simulated_phone(core);
  create_pairing_manager(core);
  create_session_registry(core);
  const auto signaling_server = start_signaling_server(core);
  start_announcer(core);
  start_status_ticker(core);
  co_return co_await serve_control_service(core);
}

}  // namespace kavri::daemon
