/*
 * Implements the control service on raw gRPC byte buffers. Most unary methods go through the unary
 * template, which decodes the request, runs a private method that reads or changes the shared
 * state under its lock, encodes the reply and finishes the call. Methods that change what status
 * shows then call broadcast_state, which publishes a fresh snapshot to the status channel.
 * StreamStatus creates one StatusStreamReactor per call, which pulls snapshots from its own
 * subscription and writes them one at a time. GetStatus skips the template and answers with the
 * state's encoded snapshot. Pairing and device methods call the pairing manager before, never
 * inside, the state lock.
 */
#include "service.h"

#include <exception>
#include <mutex>

#include "broken_invariant.h"

namespace kavri::daemon {
namespace {

// Success replies carry a message for the caller; refused below is the same with success false.
void ok(kavri::CommandResponse& reply, std::string message) {
  reply.set_success(true);
  reply.set_message(std::move(message));
}

void refused(kavri::CommandResponse& reply, std::string message) {
  reply.set_success(false);
  reply.set_message(std::move(message));
}

// The request `bytes` decoded as `Request`; false when they do not decode.
template <typename Request>
bool decode(const grpc::ByteBuffer* bytes, Request& request) {
  grpc::ByteBuffer copy(*bytes);  // shares the slices; Deserialize consumes its buffer
  // Deserialize reports failure as a non-OK status; only whether it succeeded matters here.
  return grpc::SerializationTraits<Request>::Deserialize(&copy, &request).ok();
}

grpc::Status decode_failure(const google::protobuf::Message& request) {
  // The message names the request type's full Protobuf name, so a bad SetAudio body reports
  // kavri.SetAudioRequest.
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      "failed to decode Protobuf message: " + request.GetDescriptor()->full_name());
}

// One unary call: decode, run `body`, encode the reply and finish. INTERNAL
// when the request does not decode or the body hit a broken invariant (which
// is reported on standard error).
template <typename Request, typename Reply, typename Body>
grpc::ServerUnaryReactor* unary(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request_bytes,
                                grpc::ByteBuffer* reply_bytes, std::string_view method, Body&& body) {
  // The context's own reactor; every path below calls Finish on it exactly once.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  Request request;
  if (!decode(request_bytes, request)) {
    // The body never runs on a request that did not decode.
    reactor->Finish(decode_failure(request));
    return reactor;
  }
  grpc::Status status = grpc::Status::OK;
  // The try covers both the body and the encoding of its reply, so an exception from either
  // becomes INTERNAL.
  try {
    Reply reply;
    body(request, reply);
    bool own_buffer = false;
    // A failing Serialize returns a non-OK status, which is passed to the client as it is.
    status = grpc::SerializationTraits<Reply>::Serialize(reply, reply_bytes, &own_buffer);
  } catch (...) {
    // The method name tells which call broke the invariant.
    report_broken_invariant(method, std::current_exception());
    status = grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  }
  reactor->Finish(std::move(status));
  return reactor;
}

// One StreamStatus call. Fed by the status channel without blocking: it
// writes while snapshots are waiting, then arms its subscription, whose wake
// (on the publishing thread) starts the next write. gRPC deletes it after
// OnDone; before that, the subscription is closed, which waits out a running
// wake.
class StatusStreamReactor final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  // The wake cannot run before the first empty next(), so it never sees a
  // half-built reactor.
  explicit StatusStreamReactor(const std::shared_ptr<StatusChannel>& channel) {
    // The wake runs on the publishing thread and takes mutex_, so it is serialized with gRPC's
    // callbacks.
    subscription_ = channel->subscribe([this] { write_next(); });
    // Drains whatever is already waiting and, on finding nothing, arms the subscription.
    write_next();
  }

  // gRPC calls this once per StartWrite; until then in_flight_ must stay untouched.
  void OnWriteDone(bool ok) override {
    bool finish = false;
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      in_flight_.Clear();
      // A failed write means the client is gone; a cancel that arrived during the write was left
      // for this callback to finish.
      if (!ok || cancelled_) {
        // claim_finish makes sure only one of OnWriteDone and OnCancel calls Finish.
        finish = claim_finish();
      } else {
        // Otherwise the next waiting snapshot is written, or the subscription is armed again.
        start_write_locked();
      }
    }
    // Finish may run OnDone inline, which deletes this: no member after it.
    if (finish) Finish(grpc::Status::CANCELLED);
  }

  void OnCancel() override {
    bool finish = false;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      // With a write in flight, finishing is left to its OnWriteDone, since gRPC still owns
      // in_flight_.
      if (!writing_) finish = claim_finish();
    }
    // Called outside the lock, because Finish may run OnDone inline, which deletes this and its
    // mutex.
    if (finish) Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    // Closing before the delete keeps a later publish from calling write_next on a freed reactor.
    subscription_->close();
    delete this;
  }

 private:
  // Entry point for both the constructor and the subscription's wake.
  void write_next() {
    std::lock_guard lock(mutex_);
    start_write_locked();
  }

  void start_write_locked() {
    // Only one write may be outstanding at a time, and nothing is written after a cancel or a
    // finish.
    if (writing_ || cancelled_ || finished_) return;
    // An empty next() arms the subscription: the next publish calls write_next.
    while (StatusChannel::Snapshot next = subscription_->next()) {
      bool own_buffer = false;
      // A snapshot that fails to encode is skipped and the loop moves on to the next one.
      if (grpc::SerializationTraits<kavri::DaemonStatus>::Serialize(*next, &in_flight_, &own_buffer).ok()) {
        // Set before StartWrite so that a wake arriving before OnWriteDone returns at once.
        writing_ = true;
        StartWrite(&in_flight_);
        return;
      }
    }
  }

  // True only on the first call, so Finish runs at most once.
  bool claim_finish() {
    if (finished_) return false;
    finished_ = true;
    return true;
  }

  std::mutex mutex_;
  std::unique_ptr<StatusSubscription> subscription_;  // set once in the constructor
  grpc::ByteBuffer in_flight_;  // guarded by mutex_; kept until its write is done
  bool writing_ = false;               // guarded by mutex_
  bool cancelled_ = false;             // guarded by mutex_
  bool finished_ = false;              // guarded by mutex_
};

// A stream that ends at once with `status`.
class FailedStream final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  // Finishes in the constructor; gRPC then calls OnDone, which deletes it, so it must be created
  // with new.
  explicit FailedStream(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

// Any channel count other than 2 counts as mono, and a quality that is neither "voice" nor "music"
// (including "Music", as the match is exact) gets the middle rate: "music" with 2 channels gives
// 192000, "voice" with 1 gives 32000, "high" with 6 gives 64000.
int audio_bitrate_bps(std::string_view quality, int channels) {
  const bool stereo = channels == 2;
  if (quality == "voice") return stereo ? 48000 : 32000;
  if (quality == "music") return stereo ? 192000 : 128000;
  return stereo ? 96000 : 64000;
}

// The connection type is a fixed string, not taken from the record; both instants are formatted as
// RFC 3339 with the kPlusZero UTC suffix.
kavri::DeviceInfo to_device_info(const kavri::net::PairedDeviceRecord& record) {
  kavri::DeviceInfo d;
  d.set_device_id(record.device_id);
  d.set_device_name(record.device_name);
  d.set_platform(record.platform);
  d.set_connection_type("5 GHz Wi-Fi");
  d.set_paired_at(kavri::net::format_rfc3339(record.paired_at, kavri::net::UtcSuffix::kPlusZero));
  d.set_last_seen(kavri::net::format_rfc3339(record.last_seen, kavri::net::UtcSuffix::kPlusZero));
  d.set_auto_connect(record.auto_connect);
  d.set_is_browser_mode(record.is_browser_mode);
  return d;
}

KavriDaemonServiceImpl::KavriDaemonServiceImpl(SharedState state,
                                               std::shared_ptr<kavri::net::PairingManager> pairing_manager,
                                               std::shared_ptr<StatusChannel> status_tx)
    : state_(std::move(state)), pairing_manager_(std::move(pairing_manager)), status_tx_(std::move(status_tx)) {}

// The snapshot is built and published inside one locked section, so snapshots reach the channel in
// the order they were taken.
void KavriDaemonServiceImpl::broadcast_state() {
  state_->with([this](DaemonSharedState& s) { status_tx_->publish(s.snapshot()); });
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* KavriDaemonServiceImpl::StreamStatus(grpc::CallbackServerContext*,
                                                                                const grpc::ByteBuffer* request_bytes) {
  kavri::StreamStatusRequest request;
  // The request is decoded only to reject bytes that are not a StreamStatusRequest; its fields are
  // not used.
  if (!decode(request_bytes, request)) return new FailedStream(decode_failure(request));
  // An exception from subscribing ends this call with INTERNAL instead of reaching gRPC.
  try {
    return new StatusStreamReactor(status_tx_);
  } catch (...) {
    report_broken_invariant("StreamStatus", std::current_exception());
    return new FailedStream(grpc::Status(grpc::StatusCode::INTERNAL, "internal error"));
  }
}

// Channels and quality are always overwritten (the proto default when unset) and the bit rate is
// derived from them: quality "voice" with 1 channel stores 32000; the two flags change only when
// present.
void KavriDaemonServiceImpl::set_audio(const kavri::SetAudioRequest& request, kavri::CommandResponse& reply) {
  state_->with([&](DaemonSharedState& s) {
    s.audio.set_channels(request.channels());
    s.audio.set_quality(request.quality());
    s.audio.set_bitrate_bps(audio_bitrate_bps(request.quality(), request.channels()));
    if (request.has_noise_suppression()) s.audio.set_noise_suppression(request.noise_suppression());
    if (request.has_echo_cancellation()) s.audio.set_echo_cancellation(request.echo_cancellation());
    // Called inside the same locked section as the changes, before broadcast_state takes the lock
    // again.
    s.status_changed();
  });
  broadcast_state();
  ok(reply, "Audio configuration updated");
}

// Only the fields present in the request change; absent ones keep their earlier values.
void KavriDaemonServiceImpl::set_camera(const kavri::SetCameraRequest& request, kavri::CommandResponse& reply) {
  // width, height and target_fps are not the caller's to change.
  state_->with([&](DaemonSharedState& s) {
    auto& c = s.camera;
    if (request.has_facing()) c.set_facing(request.facing());
    if (request.has_lens()) c.set_lens(request.lens());
    if (request.has_torch()) c.set_torch(request.torch());
    if (request.has_auto_exposure()) c.set_auto_exposure(request.auto_exposure());
    if (request.has_noise_reduction()) c.set_noise_reduction(request.noise_reduction());
    if (request.has_low_light_boost()) c.set_low_light_boost(request.low_light_boost());
    if (request.has_portrait_crop()) c.set_portrait_crop(request.portrait_crop());
    s.status_changed();
  });
  broadcast_state();
  ok(reply, "Camera configuration updated");
}

void KavriDaemonServiceImpl::set_paused(const kavri::SetPausedRequest& request, kavri::CommandResponse& reply) {
  const bool paused = request.paused();
  state_->with([&](DaemonSharedState& s) { s.mark_paused(paused); });
  broadcast_state();
  // The reply states the new value, for example "Video paused state set to true".
  ok(reply, std::string("Video paused state set to ") + (paused ? "true" : "false"));
}

// The request carries nothing used; the call succeeds even when no session is connected.
void KavriDaemonServiceImpl::disconnect(const kavri::DisconnectRequest& /*request*/, kavri::CommandResponse& reply) {
  state_->with([](DaemonSharedState& s) { s.mark_disconnected(); });
  broadcast_state();
  ok(reply, "Session disconnected");
}

void KavriDaemonServiceImpl::start_pairing(const kavri::StartPairingRequest& /*request*/, kavri::PairingInfo& reply) {
  // A new offer replaces any earlier one, whose code stops working at once.
  const kavri::net::PairingTokenInfo offer = pairing_manager_->create_pairing_session();
  state_->with([](DaemonSharedState& s) { s.mark_pairing(); });
  broadcast_state();
  reply.set_pairing_token(offer.token);
  reply.set_qr_payload(offer.uri);
  reply.set_six_digit_code(offer.code);
  reply.set_expires_at_unix_sec(
      std::chrono::floor<std::chrono::seconds>(offer.expires_at.time_since_epoch()).count());
}

void KavriDaemonServiceImpl::cancel_pairing(const kavri::CancelPairingRequest& /*request*/,
                                            kavri::CommandResponse& reply) {
  // The offer ends whatever the shown state is, so the code shown before
  // cannot pair afterwards.
  pairing_manager_->cancel_pairing_session();
  state_->with([](DaemonSharedState& s) { s.mark_pairing_cancelled(); });
  broadcast_state();
  // Always reports success, whether or not an offer was pending.
  ok(reply, "Pairing cancelled");
}

void KavriDaemonServiceImpl::list_paired_devices(const kavri::ListPairedDevicesRequest& /*request*/,
                                                 kavri::PairedDevicesList& reply) {
  // The phone's public key fingerprint stays inside the daemon.
  for (const auto& record : pairing_manager_->list_devices()) *reply.add_devices() = to_device_info(record);
}

void KavriDaemonServiceImpl::forget_device(const kavri::ForgetDeviceRequest& request, kavri::CommandResponse& reply) {
  const auto removed = pairing_manager_->forget_device(request.device_id());
  // A save failure is refused with the error's text; the device's fate on disk is not reported
  // further.
  if (!removed) {
    refused(reply, "Device not forgotten: the change could not be saved: " + removed.error().message());
    return;
  }
  // A known id gives success and "Device forgotten"; an unknown one gives success false and
  // "Device not found".
  reply.set_success(*removed);
  reply.set_message(*removed ? "Device forgotten" : "Device not found");
}

void KavriDaemonServiceImpl::update_device(const kavri::UpdateDeviceRequest& request, kavri::CommandResponse& reply) {
  // Renaming is not offered; an unknown id is not reported either.
  if (request.has_auto_connect()) {
    const auto updated = pairing_manager_->update_device_auto_connect(request.device_id(), request.auto_connect());
    if (!updated) {
      refused(reply, "Device preferences not updated: the change could not be saved: " + updated.error().message());
      return;
    }
  }
  ok(reply, "Device preferences updated");
}

void KavriDaemonServiceImpl::get_diagnostics(const kavri::GetDiagnosticsRequest& /*request*/,
                                             kavri::DiagnosticsReport& reply) {
  // Health status and mode are fixed strings, not measured.
  reply.set_health_status("Healthy");
  reply.set_mode("Auto");
  // All histories, stages and system figures are copied in one locked section, so the report
  // describes a single moment.
  state_->with([&](const DaemonSharedState& s) {
    for (const auto& p : s.latency_history) *reply.add_latency_history() = p;
    for (const auto& p : s.bitrate_history) *reply.add_bitrate_history() = p;
    for (const auto& p : s.loss_history) *reply.add_loss_history() = p;
    *reply.mutable_stages() = s.stages;
    *reply.mutable_system() = s.system;
  });
}

void KavriDaemonServiceImpl::get_settings(const kavri::GetSettingsRequest& /*request*/, kavri::DaemonSettings& reply) {
  // Returns a copy of the settings taken under the lock; the reply does not alias the state.
  reply = state_->with([](const DaemonSharedState& s) { return s.settings; });
}

void KavriDaemonServiceImpl::update_settings(const kavri::UpdateSettingsRequest& request,
                                             kavri::CommandResponse& reply) {
  if (request.has_settings()) {
    // The whole settings message is replaced, not merged field by field; no snapshot is broadcast
    // for it.
    state_->with([&](DaemonSharedState& s) { s.settings = request.settings(); });
  }
  // Success is reported even when the request carried no settings and nothing changed.
  ok(reply, "Daemon settings updated");
}

// Answered on gRPC's thread with the state's encoded snapshot, which is built
// once per change (by the first call after it), never per call; the reply
// shares its bytes. The request has no fields, so an empty one needs no
// decoding.
grpc::ServerUnaryReactor* KavriDaemonServiceImpl::GetStatus(Ctx* context, const Bytes* request, Bytes* reply) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // A non-empty body is still decoded, only to reject bytes that are not a GetStatusRequest.
  if (request->Length() != 0) {
    kavri::GetStatusRequest decoded;
    if (!decode(request, decoded)) {
      reactor->Finish(decode_failure(decoded));
      return reactor;
    }
  }
  grpc::Status status = grpc::Status::OK;
  try {
    // The reply is assigned under the lock; an exception while encoding the snapshot becomes
    // INTERNAL below.
    state_->with([reply](const DaemonSharedState& s) { *reply = s.encoded_snapshot(); });
  } catch (...) {
    report_broken_invariant("GetStatus", std::current_exception());
    status = grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  }
  reactor->Finish(std::move(status));
  return reactor;
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::SetAudio(Ctx* context, const Bytes* request, Bytes* reply) {
  // The name passed here is what a broken invariant in this call is reported under.
  return unary<kavri::SetAudioRequest, kavri::CommandResponse>(context, request, reply, "SetAudio",
                                [this](const auto& in, auto& out) { set_audio(in, out); });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::SetCamera(Ctx* context, const Bytes* request, Bytes* reply) {
  return unary<kavri::SetCameraRequest, kavri::CommandResponse>(context, request, reply, "SetCamera",
                                [this](const auto& in, auto& out) { set_camera(in, out); });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::SetPaused(Ctx* context, const Bytes* request, Bytes* reply) {
  return unary<kavri::SetPausedRequest, kavri::CommandResponse>(context, request, reply, "SetPaused",
                                [this](const auto& in, auto& out) { set_paused(in, out); });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::Disconnect(Ctx* context, const Bytes* request, Bytes* reply) {
  return unary<kavri::DisconnectRequest, kavri::CommandResponse>(context, request, reply, "Disconnect",
                                [this](const auto& in, auto& out) { disconnect(in, out); });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::StartPairing(Ctx* context, const Bytes* request, Bytes* reply) {
  // StartPairing answers with PairingInfo rather than a CommandResponse, so its reply has no
  // success flag.
  return unary<kavri::StartPairingRequest, kavri::PairingInfo>(context, request, reply, "StartPairing",
                                [this](const auto& in, auto& out) { start_pairing(in, out); });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::CancelPairing(Ctx* context, const Bytes* request, Bytes* reply) {
  return unary<kavri::CancelPairingRequest, kavri::CommandResponse>(context, request, reply, "CancelPairing",
                                [this](const auto& in, auto& out) { cancel_pairing(in, out); });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::ListPairedDevices(Ctx* context, const Bytes* request, Bytes* reply) {
  // The reply is a device list; a call with no paired devices answers an empty list.
  return unary<kavri::ListPairedDevicesRequest, kavri::PairedDevicesList>(context, request, reply, "ListPairedDevices",
                                [this](const auto& in, auto& out) { list_paired_devices(in, out); });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::ForgetDevice(Ctx* context, const Bytes* request, Bytes* reply) {
  return unary<kavri::ForgetDeviceRequest, kavri::CommandResponse>(context, request, reply, "ForgetDevice",
                                [this](const auto& in, auto& out) { forget_device(in, out); });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::UpdateDevice(Ctx* context, const Bytes* request, Bytes* reply) {
  return unary<kavri::UpdateDeviceRequest, kavri::CommandResponse>(context, request, reply, "UpdateDevice",
                                [this](const auto& in, auto& out) { update_device(in, out); });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::GetDiagnostics(Ctx* context, const Bytes* request, Bytes* reply) {
  // Diagnostics, settings and the device list answer with their own messages, not CommandResponse.
  return unary<kavri::GetDiagnosticsRequest, kavri::DiagnosticsReport>(context, request, reply, "GetDiagnostics",
                                [this](const auto& in, auto& out) { get_diagnostics(in, out); });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::GetSettings(Ctx* context, const Bytes* request, Bytes* reply) {
  return unary<kavri::GetSettingsRequest, kavri::DaemonSettings>(context, request, reply, "GetSettings",
                                [this](const auto& in, auto& out) { get_settings(in, out); });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::UpdateSettings(Ctx* context, const Bytes* request, Bytes* reply) {
  // Like the other wrappers, only the request and reply types, the name and the private method
  // differ.
  return unary<kavri::UpdateSettingsRequest, kavri::CommandResponse>(context, request, reply, "UpdateSettings",
                                [this](const auto& in, auto& out) { update_settings(in, out); });
}

}  // namespace kavri::daemon
