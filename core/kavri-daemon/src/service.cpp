#include "service.h"

#include <exception>
#include <mutex>

#include "broken_invariant.h"

namespace kavri::daemon {
namespace {

kavri::CommandResponse& ok(kavri::CommandResponse* reply, std::string message) {
  reply->set_success(true);
  reply->set_message(std::move(message));
  return *reply;
}

// Runs one unary method's body and finishes the call: OK, or INTERNAL after a
// broken invariant has been reported.
template <typename Body>
grpc::ServerUnaryReactor* answer(grpc::CallbackServerContext* context, std::string_view method, Body&& body) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  try {
    body();
  } catch (...) {
    report_broken_invariant(method, std::current_exception());
    reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "internal error"));
    return reactor;
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// One StreamStatus call. Fed by the status channel without blocking: it
// writes while snapshots are waiting, then arms its subscription, whose wake
// (on the publishing thread) starts the next write. gRPC deletes it after
// OnDone; before that, the subscription is closed, which waits out a running
// wake.
class StatusStreamReactor final : public grpc::ServerWriteReactor<kavri::DaemonStatus> {
 public:
  // The wake cannot run before the first empty next(), so it never sees a
  // half-built reactor.
  explicit StatusStreamReactor(const std::shared_ptr<StatusChannel>& channel) {
    subscription_ = channel->subscribe([this] { write_next(); });
    write_next();
  }

  void OnWriteDone(bool ok) override {
    bool finish = false;
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      in_flight_.reset();
      if (!ok || cancelled_) {
        finish = claim_finish();
      } else {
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
      if (!writing_) finish = claim_finish();
    }
    if (finish) Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    subscription_->close();
    delete this;
  }

 private:
  void write_next() {
    std::lock_guard lock(mutex_);
    start_write_locked();
  }

  void start_write_locked() {
    if (writing_ || cancelled_ || finished_) return;
    in_flight_ = subscription_->next();
    if (!in_flight_) return;  // armed: the next publish calls write_next
    writing_ = true;
    StartWrite(in_flight_.get());
  }

  bool claim_finish() {
    if (finished_) return false;
    finished_ = true;
    return true;
  }

  std::mutex mutex_;
  std::unique_ptr<StatusSubscription> subscription_;  // set once in the constructor
  StatusChannel::Snapshot in_flight_;  // guarded by mutex_; alive until its write is done
  bool writing_ = false;               // guarded by mutex_
  bool cancelled_ = false;             // guarded by mutex_
  bool finished_ = false;              // guarded by mutex_
};

}  // namespace

int audio_bitrate_bps(std::string_view quality, int channels) {
  const bool stereo = channels == 2;
  if (quality == "voice") return stereo ? 48000 : 32000;
  if (quality == "music") return stereo ? 192000 : 128000;
  return stereo ? 96000 : 64000;
}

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

void KavriDaemonServiceImpl::broadcast_state() {
  state_->with([this](DaemonSharedState& s) { status_tx_->publish(s.to_status_proto()); });
}

grpc::ServerWriteReactor<kavri::DaemonStatus>* KavriDaemonServiceImpl::StreamStatus(
    grpc::CallbackServerContext* /*context*/, const kavri::StreamStatusRequest* /*request*/) {
  try {
    return new StatusStreamReactor(status_tx_);
  } catch (...) {
    report_broken_invariant("StreamStatus", std::current_exception());
    struct Failed final : grpc::ServerWriteReactor<kavri::DaemonStatus> {
      Failed() { Finish(grpc::Status(grpc::StatusCode::INTERNAL, "internal error")); }
      void OnDone() override { delete this; }
    };
    return new Failed();
  }
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::GetStatus(grpc::CallbackServerContext* context,
                                                            const kavri::GetStatusRequest* /*request*/,
                                                            kavri::DaemonStatus* reply) {
  return answer(context, "GetStatus", [&] {
    *reply = state_->with([](const DaemonSharedState& s) { return s.to_status_proto(); });
  });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::SetAudio(grpc::CallbackServerContext* context,
                                                           const kavri::SetAudioRequest* request,
                                                           kavri::CommandResponse* reply) {
  return answer(context, "SetAudio", [&] {
    state_->with([&](DaemonSharedState& s) {
      s.audio.set_channels(request->channels());
      s.audio.set_quality(request->quality());
      s.audio.set_bitrate_bps(audio_bitrate_bps(request->quality(), request->channels()));
      if (request->has_noise_suppression()) s.audio.set_noise_suppression(request->noise_suppression());
      if (request->has_echo_cancellation()) s.audio.set_echo_cancellation(request->echo_cancellation());
    });
    broadcast_state();
    ok(reply, "Audio configuration updated");
  });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::SetCamera(grpc::CallbackServerContext* context,
                                                            const kavri::SetCameraRequest* request,
                                                            kavri::CommandResponse* reply) {
  return answer(context, "SetCamera", [&] {
    // width, height and target_fps are not the caller's to change.
    state_->with([&](DaemonSharedState& s) {
      auto& c = s.camera;
      if (request->has_facing()) c.set_facing(request->facing());
      if (request->has_lens()) c.set_lens(request->lens());
      if (request->has_torch()) c.set_torch(request->torch());
      if (request->has_auto_exposure()) c.set_auto_exposure(request->auto_exposure());
      if (request->has_noise_reduction()) c.set_noise_reduction(request->noise_reduction());
      if (request->has_low_light_boost()) c.set_low_light_boost(request->low_light_boost());
      if (request->has_portrait_crop()) c.set_portrait_crop(request->portrait_crop());
    });
    broadcast_state();
    ok(reply, "Camera configuration updated");
  });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::SetPaused(grpc::CallbackServerContext* context,
                                                            const kavri::SetPausedRequest* request,
                                                            kavri::CommandResponse* reply) {
  return answer(context, "SetPaused", [&] {
    const bool paused = request->paused();
    state_->with([&](DaemonSharedState& s) {
      s.is_paused = paused;
      s.message = paused ? "Video paused" : "Streaming live";
    });
    broadcast_state();
    ok(reply, std::string("Video paused state set to ") + (paused ? "true" : "false"));
  });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::Disconnect(grpc::CallbackServerContext* context,
                                                             const kavri::DisconnectRequest* /*request*/,
                                                             kavri::CommandResponse* reply) {
  return answer(context, "Disconnect", [&] {
    state_->with([](DaemonSharedState& s) {
      s.connection_state = kavri::StateDisconnected;
      s.connected_device.reset();
      s.session_id.clear();
      s.message = "Disconnected";
    });
    broadcast_state();
    ok(reply, "Session disconnected");
  });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::StartPairing(grpc::CallbackServerContext* context,
                                                               const kavri::StartPairingRequest* /*request*/,
                                                               kavri::PairingInfo* reply) {
  return answer(context, "StartPairing", [&] {
    // A new offer replaces any earlier one, whose code stops working at once.
    const kavri::net::PairingTokenInfo offer = pairing_manager_->create_pairing_session();
    state_->with([](DaemonSharedState& s) {
      s.connection_state = kavri::StatePairing;
      s.message = "Pairing mode active";
    });
    broadcast_state();
    reply->set_pairing_token(offer.token);
    reply->set_qr_payload(offer.uri);
    reply->set_six_digit_code(offer.code);
    reply->set_expires_at_unix_sec(
        std::chrono::floor<std::chrono::seconds>(offer.expires_at.time_since_epoch()).count());
  });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::CancelPairing(grpc::CallbackServerContext* context,
                                                                const kavri::CancelPairingRequest* /*request*/,
                                                                kavri::CommandResponse* reply) {
  return answer(context, "CancelPairing", [&] {
    // The pairing manager's open offer stays usable until it expires or is
    // replaced; only the shown state changes.
    state_->with([](DaemonSharedState& s) {
      if (s.connection_state == kavri::StatePairing) {
        s.connection_state = kavri::StateDisconnected;
        s.message = "Pairing cancelled";
      }
    });
    broadcast_state();
    ok(reply, "Pairing cancelled");
  });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::ListPairedDevices(grpc::CallbackServerContext* context,
                                                                    const kavri::ListPairedDevicesRequest* /*request*/,
                                                                    kavri::PairedDevicesList* reply) {
  return answer(context, "ListPairedDevices", [&] {
    // The phone's public key fingerprint stays inside the daemon.
    for (const auto& record : pairing_manager_->list_devices()) *reply->add_devices() = to_device_info(record);
  });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::ForgetDevice(grpc::CallbackServerContext* context,
                                                               const kavri::ForgetDeviceRequest* request,
                                                               kavri::CommandResponse* reply) {
  return answer(context, "ForgetDevice", [&] {
    const bool removed = pairing_manager_->forget_device(request->device_id());
    reply->set_success(removed);
    reply->set_message(removed ? "Device forgotten" : "Device not found");
  });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::UpdateDevice(grpc::CallbackServerContext* context,
                                                               const kavri::UpdateDeviceRequest* request,
                                                               kavri::CommandResponse* reply) {
  return answer(context, "UpdateDevice", [&] {
    // Renaming is not offered; an unknown id is not reported either.
    if (request->has_auto_connect()) {
      (void)pairing_manager_->update_device_auto_connect(request->device_id(), request->auto_connect());
    }
    ok(reply, "Device preferences updated");
  });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::GetDiagnostics(grpc::CallbackServerContext* context,
                                                                 const kavri::GetDiagnosticsRequest* /*request*/,
                                                                 kavri::DiagnosticsReport* reply) {
  return answer(context, "GetDiagnostics", [&] {
    reply->set_health_status("Healthy");
    reply->set_mode("Auto");
    state_->with([&](const DaemonSharedState& s) {
      for (const auto& p : s.latency_history) *reply->add_latency_history() = p;
      for (const auto& p : s.bitrate_history) *reply->add_bitrate_history() = p;
      for (const auto& p : s.loss_history) *reply->add_loss_history() = p;
      *reply->mutable_stages() = s.stages;
      *reply->mutable_system() = s.system;
    });
  });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::GetSettings(grpc::CallbackServerContext* context,
                                                              const kavri::GetSettingsRequest* /*request*/,
                                                              kavri::DaemonSettings* reply) {
  return answer(context, "GetSettings", [&] {
    *reply = state_->with([](const DaemonSharedState& s) { return s.settings; });
  });
}

grpc::ServerUnaryReactor* KavriDaemonServiceImpl::UpdateSettings(grpc::CallbackServerContext* context,
                                                                 const kavri::UpdateSettingsRequest* request,
                                                                 kavri::CommandResponse* reply) {
  return answer(context, "UpdateSettings", [&] {
    if (request->has_settings()) {
      state_->with([&](DaemonSharedState& s) { s.settings = request->settings(); });
    }
    ok(reply, "Daemon settings updated");
  });
}

}  // namespace kavri::daemon
