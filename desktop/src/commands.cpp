/*
 * Runs the page commands against the daemon's gRPC service and falls back to AppState's records
 * when no reply comes. Most commands go through call_cached, which uses only the client already in
 * the slot. get_status and start_pairing go through call_connecting, which may also open one new
 * connection. Both reach call, which makes one RPC with a deadline and turns every failure into an
 * empty optional. The command then passes the daemon's reply on as JSON, or it reads or edits the
 * fallback status, settings or device list and answers from those.
 */
#include "commands.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "demo_data.h"
#include "json_forms.h"
#include "lan_address.h"
#include "qr_svg.h"

namespace kavri::desktop {
namespace {

using kavri::proto::KavriDaemonServiceClient;

// A pointer to one unary method of the generated client, so that one template can issue any of the
// commands' RPCs.
template <typename Request, typename Reply>
using Method = grpc::Status (KavriDaemonServiceClient::*)(grpc::ClientContext*, const Request&, Reply*);

// The end of a command's exchange with the daemon, computed before its first
// call: bodies run only once their caller holds the client slot, so the limit
// counts from there.
using Deadline = std::chrono::system_clock::time_point;
// system_clock rather than steady_clock, because grpc::ClientContext::set_deadline takes a
// system_clock time point; every step of a command compares against this one value.
Deadline command_deadline() { return std::chrono::system_clock::now() + kCommandTimeLimit; }

// One call, given up at `deadline`. Any failure (channel not ready, transport
// error, deadline passed, any non-OK status) gives no reply; the caller
// answers offline and the error is deliberately not reported anywhere.
template <typename Request, typename Reply>
std::optional<Reply> call(KavriDaemonServiceClient& client, Method<Request, Reply> method, const Request& request,
                          Deadline deadline) {
  // A fresh context for each call, since a gRPC ClientContext serves only one RPC.
  grpc::ClientContext context;
  context.set_deadline(deadline);
  Reply reply;
  // Invokes the chosen member on the client; only the status decides, so a reply object filled in
  // before a failure is dropped.
  if (!(client.*method)(&context, request, &reply).ok()) return std::nullopt;
  return reply;
}

// A call through the cached client; none when the slot is empty.
template <typename Request, typename Reply>
std::optional<Reply> call_cached(ClientSlot& client, Method<Request, Reply> method, const Request& request,
                                 Deadline deadline = command_deadline()) {
  // With an empty slot no network work happens at all, and the command goes straight to its
  // offline answer.
  if (!client) return std::nullopt;
  return call(*client, method, request, deadline);
}

// When a new client enters the slot.
enum class Store { kOnConnect, kOnReply };

// The cached client first; if there is none or its call fails, one new
// connection and the call once more, all before one deadline: what the first
// call used up is missing from the connection attempt and the second call. A
// failed connection leaves the slot as it was; with kOnReply the new client
// also replaces the old one only when its call succeeded.
template <typename Request, typename Reply>
std::optional<Reply> call_connecting(ClientSlot& client, Method<Request, Reply> method, const Request& request,
                                     Store store) {
  // Taken once, so the cached call, the connection and the second call share the same
  // kCommandTimeLimit.
  const Deadline deadline = command_deadline();
  if (auto reply = call_cached(client, method, request, deadline)) return reply;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
  // A cached call that hung until the deadline leaves nothing for a reconnection, so the command
  // gives up here instead of connecting with zero time.
  if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
  // The connection gets at most kConnectTimeLimit, or less when little is left: e.g. a cached call
  // that failed after 4.2 s leaves 800 ms, so connect waits 800 ms rather than 2 s.
  auto fresh = kavri::proto::connect(kDaemonEndpoint, std::min<std::chrono::milliseconds>(left, kConnectTimeLimit));
  if (!fresh) return std::nullopt;
  if (store == Store::kOnConnect) {
    // kOnConnect caches the client before its call, so a connected client stays in the slot even
    // when this call then fails or times out.
    client = std::move(*fresh);
    return call(*client, method, request, deadline);
  }
  // kOnReply keeps the new client local until its call has succeeded; on failure it is dropped,
  // and the old slot content, possibly empty, remains.
  auto reply = call(**fresh, method, request, deadline);
  if (reply) client = std::move(*fresh);
  return reply;
}

// Whole seconds since the Unix epoch, used for offer expiry and diagnostics timestamps.
std::int64_t unix_now_sec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string json_string(const std::string& text) {
  // Compact output without forcing ASCII escapes; any invalid UTF-8 in the text becomes the
  // replacement character instead of making dump throw.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <typename Message>
std::string json_or_null(const std::optional<Message>& message) {
  // The literal JSON null for an absent record, so that to_json's object always has every member.
  return message ? kavri::proto::to_json(*message) : "null";
}

// The same success and message shape that the daemon's command replies have, so offline and online
// answers look alike to the page.
std::string command_response(bool success, std::string message) {
  kavri::CommandResponse response;
  response.set_success(success);
  response.set_message(std::move(message));
  return kavri::proto::to_json(response);
}

// The offline answer of a command that edits the fallback status.
template <typename Edit>
std::string edit_fallback_status(const AppState& state, Edit&& edit, std::string message) {
  // Offline edits always report success; the message is the only difference between commands.
  state.fallback_status->with(std::forward<Edit>(edit));
  return command_response(true, std::move(message));
}

// The QR rule for a daemon's offer: a payload that is not yet SVG markup is
// drawn as a QR code; when it cannot be drawn the payload stays as it was.
void render_qr_payload(kavri::PairingInfo& offer) {
  // Case-sensitive and needs all four characters: "<svg…" is kept, while "<SVG…" or a short "<sv"
  // is still drawn as a QR code.
  if (offer.qr_payload().compare(0, 4, "<svg") == 0) return;
  // A payload that cannot be encoded, such as a 3000-character text, leaves generate_qr_svg empty,
  // and the original text is passed on.
  if (auto svg = kavri::net::generate_qr_svg(offer.qr_payload())) {
    offer.set_qr_payload(std::move(*svg));
  }
}

kavri::PairingInfo offline_pairing_offer(const AppState& state) {
  kavri::PairingInfo offer;
  // Building the offer inside the fallback edit also moves the fallback status into the pairing
  // state, so a later offline get_status shows it.
  state.fallback_status->with([&](kavri::DaemonStatus& status) {
    status.set_state(kavri::StatePairing);
    const std::string link = offline_pairing_link(kavri::net::lan_address(), kDemonstrationPairingCode);
    auto svg = kavri::net::generate_qr_svg(link);
    offer.set_pairing_token(std::string(kDemonstrationPairingToken));
    // If the link cannot be drawn, the page gets the plain link in place of markup.
    offer.set_qr_payload(svg ? std::move(*svg) : link);
    offer.set_six_digit_code(std::string(kDemonstrationPairingCode));
    // E.g. an offer made at second 1000 expires at 1120.
    offer.set_expires_at_unix_sec(unix_now_sec() + kPairingOfferLifetimeSec);
  });
  return offer;
}

}  // namespace

// Sub-records are copied only when the message has them, so a missing camera or audio record stays
// an empty optional and later becomes null.
UiStatus UiStatus::from_status(const kavri::DaemonStatus& status) {
  UiStatus ui;
  ui.state = status.state();
  if (status.has_connected_device()) ui.connected_device = status.connected_device();
  if (status.has_telemetry()) ui.telemetry = status.telemetry();
  if (status.has_camera()) ui.camera = status.camera();
  if (status.has_audio()) ui.audio = status.audio();
  ui.is_paused = status.is_paused();
  ui.session_id = status.session_id();
  ui.message = status.message();
  return ui;
}

std::string to_json(const UiStatus& status) {
  // The state goes out as its enum number, e.g. "state":4, and strings go through json_string so
  // that quotes and invalid bytes cannot break the object.
  return "{\"state\":" + std::to_string(status.state) +
         ",\"connected_device\":" + json_or_null(status.connected_device) +
         ",\"telemetry\":" + json_or_null(status.telemetry) + ",\"camera\":" + json_or_null(status.camera) +
         ",\"audio\":" + json_or_null(status.audio) + ",\"is_paused\":" + (status.is_paused ? "true" : "false") +
         ",\"session_id\":" + json_string(status.session_id) + ",\"message\":" + json_string(status.message) + "}";
}

// Spaces are dropped from the code before it goes into the link: "9QD W3M" becomes code=9QDW3M.
std::string offline_pairing_link(std::string_view address, std::string_view code) {
  std::string compact;
  for (char c : code) {
    if (c != ' ') compact += c;
  }
  return fmt::format("kavri://pair?ip={}&port=8443&code={}", address, compact);
}

// Fixed demonstration numbers around `now`, so the page's charts have data without a daemon.
kavri::DiagnosticsReport demonstration_diagnostics(std::int64_t now) {
  kavri::DiagnosticsReport report;
  report.set_health_status("Healthy");
  report.set_mode("Auto");
  // Appends one timestamped sample to the given history list.
  auto point = [](google::protobuf::RepeatedPtrField<kavri::MetricPoint>* list, std::int64_t at, double value) {
    auto* p = list->Add();
    p->set_timestamp_sec(at);
    p->set_value(value);
  };
  // Oldest sample first: i counts down to the newest, taken at `now`.
  for (int i = 29; i >= 0; --i) {
    // 30 samples two seconds apart, spanning now-58 to now.
    const std::int64_t at = now - 2 * static_cast<std::int64_t>(i);
    // Cycles with i: e.g. i=29 gives 44, i=28 gives 43 and i=27 gives 42.
    point(report.mutable_latency_history(), at, 42.0 + (i % 3));
    // Odd i gives 6.1 and even i gives 6.2.
    point(report.mutable_bitrate_history(), at, 6.2 + (i % 2) * (-0.1));
    point(report.mutable_loss_history(), at, 0.1);
  }
  *report.mutable_stages() = daemon::demo_stages();
  *report.mutable_system() = daemon::demo_system();
  // Set after the copy from demo_system, so the report always shows 3600 whatever that record
  // held.
  report.mutable_system()->set_uptime_seconds(3600);
  return report;
}

// ---- Status and pairing ----

std::string get_status(const AppState& state, ClientSlot& client) {
  // kOnConnect: a daemon that accepts the connection but fails or hangs this call still leaves its
  // client cached for the commands after it.
  auto reply = call_connecting(client, &KavriDaemonServiceClient::GetStatus, kavri::GetStatusRequest(),
                               Store::kOnConnect);
  if (reply) return to_json(UiStatus::from_status(*reply));
  // The fallback status is copied out inside with() and converted outside it.
  return to_json(UiStatus::from_status(state.fallback_status->with([](const kavri::DaemonStatus& s) { return s; })));
}

std::string start_pairing(const AppState& state, ClientSlot& client) {
  // kOnReply: a failed StartPairing keeps its new client out of the slot, so cached-only commands
  // still answer offline afterwards.
  auto reply = call_connecting(client, &KavriDaemonServiceClient::StartPairing, kavri::StartPairingRequest(),
                               Store::kOnReply);
  if (reply) {
    // Only the daemon's offer goes through the QR rule; the offline offer is already drawn.
    render_qr_payload(*reply);
    return kavri::proto::to_json(*reply);
  }
  return kavri::proto::to_json(offline_pairing_offer(state));
}

std::string cancel_pairing(const AppState& state, ClientSlot& client) {
  // Cached client only: cancelling never opens a connection.
  if (auto reply = call_cached(client, &KavriDaemonServiceClient::CancelPairing, kavri::CancelPairingRequest())) {
    return kavri::proto::to_json(*reply);
  }
  // Offline cancellation returns the fallback status to disconnected.
  return edit_fallback_status(
      state, [](kavri::DaemonStatus& s) { s.set_state(kavri::StateDisconnected); }, "Pairing cancelled");
}

// ---- Settings and devices ----

std::string get_settings(const AppState& state, ClientSlot& client) {
  if (auto reply = call_cached(client, &KavriDaemonServiceClient::GetSettings, kavri::GetSettingsRequest())) {
    return kavri::proto::to_json(*reply);
  }
  // Offline, the settings last stored by update_settings, or those the fallback started with.
  return kavri::proto::to_json(state.fallback_settings->with([](const kavri::DaemonSettings& s) { return s; }));
}

std::string update_settings(const AppState& state, ClientSlot& client, const kavri::DaemonSettings& settings) {
  kavri::UpdateSettingsRequest request;
  *request.mutable_settings() = settings;
  if (auto reply = call_cached(client, &KavriDaemonServiceClient::UpdateSettings, request)) {
    return kavri::proto::to_json(*reply);
  }
  // The whole settings record replaces the fallback one; later offline get_settings calls return
  // it.
  state.fallback_settings->with([&](kavri::DaemonSettings& s) { s = settings; });
  return command_response(true, "Settings saved");
}

std::string list_paired_devices(const AppState& state, ClientSlot& client) {
  if (auto reply =
          call_cached(client, &KavriDaemonServiceClient::ListPairedDevices, kavri::ListPairedDevicesRequest())) {
    // Only the devices list is sent to the page, not the reply message around it.
    return kavri::proto::to_json(reply->devices());
  }
  // A copy of the fallback list, taken inside with().
  return kavri::proto::to_json(state.fallback_devices->with([](const auto& devices) { return devices; }));
}

std::string forget_device(const AppState& state, ClientSlot& client, const std::string& device_id) {
  kavri::ForgetDeviceRequest request;
  request.set_device_id(device_id);
  if (auto reply = call_cached(client, &KavriDaemonServiceClient::ForgetDevice, request)) {
    return kavri::proto::to_json(*reply);
  }
  // Every entry with a matching id is dropped, duplicates included; an unknown id leaves the list
  // unchanged and still reports success.
  state.fallback_devices->with([&](google::protobuf::RepeatedPtrField<kavri::DeviceInfo>& devices) {
    // Keeps the other entries in their order.
    google::protobuf::RepeatedPtrField<kavri::DeviceInfo> kept;
    for (auto& device : devices) {
      if (device.device_id() != device_id) *kept.Add() = std::move(device);
    }
    // Swap puts the kept entries in place without copying them again.
    devices.Swap(&kept);
  });
  return command_response(true, "Device removed");
}

std::string update_device(const AppState& state, ClientSlot& client, const std::string& device_id,
                          std::optional<bool> auto_connect) {
  kavri::UpdateDeviceRequest request;
  request.set_device_id(device_id);
  // An absent flag leaves the request field unset, so the daemon sees only the device id.
  if (auto_connect) request.set_auto_connect(*auto_connect);
  if (auto reply = call_cached(client, &KavriDaemonServiceClient::UpdateDevice, request)) {
    return kavri::proto::to_json(*reply);
  }
  // With no flag there is nothing to change offline; with one, only the first device whose id
  // matches is updated.
  if (auto_connect) {
    state.fallback_devices->with([&](google::protobuf::RepeatedPtrField<kavri::DeviceInfo>& devices) {
      for (auto& device : devices) {
        if (device.device_id() == device_id) {
          device.set_auto_connect(*auto_connect);
          break;
        }
      }
    });
  }
  return command_response(true, "Device preferences updated");
}

// ---- Stream control ----

std::string set_paused(const AppState& state, ClientSlot& client, bool paused) {
  kavri::SetPausedRequest request;
  request.set_paused(paused);
  if (auto reply = call_cached(client, &KavriDaemonServiceClient::SetPaused, request)) {
    return kavri::proto::to_json(*reply);
  }
  // Offline, only the pause flag of the fallback status changes.
  return edit_fallback_status(
      state, [&](kavri::DaemonStatus& s) { s.set_is_paused(paused); },
      std::string("Video paused: ") + (paused ? "true" : "false"));
}

std::string set_audio(const AppState& state, ClientSlot& client, const AudioArgs& args) {
  kavri::SetAudioRequest request;
  // Channels and quality always go out, zero or empty included; only the two flags are optional.
  request.set_channels(args.channels);
  request.set_quality(args.quality);
  if (args.noise_suppression) request.set_noise_suppression(*args.noise_suppression);
  if (args.echo_cancellation) request.set_echo_cancellation(*args.echo_cancellation);
  if (auto reply = call_cached(client, &KavriDaemonServiceClient::SetAudio, request)) {
    return kavri::proto::to_json(*reply);
  }
  return edit_fallback_status(
      state,
      [&](kavri::DaemonStatus& s) {
        // A fallback status without an audio record stays unchanged, yet the answer still says
        // "Audio updated".
        if (!s.has_audio()) return;
        auto& audio = *s.mutable_audio();
        audio.set_channels(args.channels);
        audio.set_quality(args.quality);
        if (args.noise_suppression) audio.set_noise_suppression(*args.noise_suppression);
        if (args.echo_cancellation) audio.set_echo_cancellation(*args.echo_cancellation);
      },
      "Audio updated");
}

std::string set_camera(const AppState& state, ClientSlot& client, const CameraArgs& args) {
  kavri::SetCameraRequest request;
  if (args.facing) request.set_facing(*args.facing);
  if (args.lens) request.set_lens(*args.lens);
  if (args.torch) request.set_torch(*args.torch);
  if (args.auto_exposure) request.set_auto_exposure(*args.auto_exposure);
  if (args.noise_reduction) request.set_noise_reduction(*args.noise_reduction);
  if (args.low_light_boost) request.set_low_light_boost(*args.low_light_boost);
  if (args.portrait_crop) request.set_portrait_crop(*args.portrait_crop);
  if (auto reply = call_cached(client, &KavriDaemonServiceClient::SetCamera, request)) {
    return kavri::proto::to_json(*reply);
  }
  return edit_fallback_status(
      state,
      [&](kavri::DaemonStatus& s) {
        // As with audio, no camera record means no change but a successful answer; only the
        // members that were given overwrite the record.
        if (!s.has_camera()) return;
        auto& camera = *s.mutable_camera();
        if (args.facing) camera.set_facing(*args.facing);
        if (args.lens) camera.set_lens(*args.lens);
        if (args.torch) camera.set_torch(*args.torch);
        if (args.auto_exposure) camera.set_auto_exposure(*args.auto_exposure);
        if (args.noise_reduction) camera.set_noise_reduction(*args.noise_reduction);
        if (args.low_light_boost) camera.set_low_light_boost(*args.low_light_boost);
        if (args.portrait_crop) camera.set_portrait_crop(*args.portrait_crop);
      },
      "Camera updated");
}

std::string disconnect_session(const AppState& state, ClientSlot& client) {
  kavri::DisconnectRequest request;
  // The reason is fixed; the page passes no arguments to this command.
  request.set_reason("User tapped disconnect");
  if (auto reply = call_cached(client, &KavriDaemonServiceClient::Disconnect, request)) {
    return kavri::proto::to_json(*reply);
  }
  return edit_fallback_status(
      state,
      [](kavri::DaemonStatus& s) {
        s.set_state(kavri::StateDisconnected);
        // Offline, the connected device is cleared along with the state, so get_status then shows
        // it as null.
        s.clear_connected_device();
      },
      "Disconnected");
}

// ---- Diagnostics ----

std::string get_diagnostics(const AppState&, ClientSlot& client) {
  if (auto reply = call_cached(client, &KavriDaemonServiceClient::GetDiagnostics, kavri::GetDiagnosticsRequest())) {
    return kavri::proto::to_json(*reply);
  }
  // Offline diagnostics never read AppState; they are rebuilt for the current second on each call.
  return kavri::proto::to_json(demonstration_diagnostics(unix_now_sec()));
}

}  // namespace kavri::desktop
