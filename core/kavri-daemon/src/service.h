// The control service: the fourteen methods of kavri.KavriDaemonService over
// the shared state, the status channel and the pairing manager.
//
// Served by gRPC's callback API: every call runs on gRPC's threads and takes
// the state lock only for short sections. No call waits on the network, but
// ForgetDevice and UpdateDevice (on an existing device) write the
// paired-device file and wait on the gRPC thread until it is synced to disk,
// after any save already under way (paired_device_store.h). No method answers
// with an error status; a path outside the service gets status 12
// (UNIMPLEMENTED, gRPC's own exact, case-sensitive routing), and a request
// body that does not decode as the method's request gets status 13
// (INTERNAL). A call that hits a broken invariant is reported on standard
// error and fails with INTERNAL while the rest of the daemon goes on.
#pragma once

#include <memory>
#include <string_view>

#include "kavri.grpc.pb.h"
#include "pairing.h"
#include "state.h"
#include "status_channel.h"

namespace kavri::daemon {

// Every method receives and answers raw bytes: gRPC's typed callback handler
// answers an undecodable request with UNIMPLEMENTED, which a client could not
// tell from an unknown path, so decoding is done here.
using KavriRawCallbackService = kavri::KavriDaemonService::WithRawCallbackMethod_StreamStatus<
    kavri::KavriDaemonService::WithRawCallbackMethod_GetStatus<
    kavri::KavriDaemonService::WithRawCallbackMethod_SetAudio<
    kavri::KavriDaemonService::WithRawCallbackMethod_SetCamera<
    kavri::KavriDaemonService::WithRawCallbackMethod_SetPaused<
    kavri::KavriDaemonService::WithRawCallbackMethod_Disconnect<
    kavri::KavriDaemonService::WithRawCallbackMethod_StartPairing<
    kavri::KavriDaemonService::WithRawCallbackMethod_CancelPairing<
    kavri::KavriDaemonService::WithRawCallbackMethod_ListPairedDevices<
    kavri::KavriDaemonService::WithRawCallbackMethod_ForgetDevice<
    kavri::KavriDaemonService::WithRawCallbackMethod_UpdateDevice<
    kavri::KavriDaemonService::WithRawCallbackMethod_GetDiagnostics<
    kavri::KavriDaemonService::WithRawCallbackMethod_GetSettings<
    kavri::KavriDaemonService::WithRawCallbackMethod_UpdateSettings<
    kavri::KavriDaemonService::Service>>>>>>>>>>>>>>;

class KavriDaemonServiceImpl final : public KavriRawCallbackService {
 public:
  KavriDaemonServiceImpl(SharedState state, std::shared_ptr<kavri::net::PairingManager> pairing_manager,
                         std::shared_ptr<StatusChannel> status_tx);

  // Relays every snapshot published after the call arrived; nothing is sent
  // at subscription. A subscriber that falls more than the ring behind skips
  // silently to the oldest snapshot still held. Ends when the client goes.
  // A subscriber holds at most one snapshot of its own (the one being
  // written: the next write starts only once gRPC is done with it), so one
  // that never reads costs that one and the channel's ring.
  grpc::ServerWriteReactor<grpc::ByteBuffer>* StreamStatus(grpc::CallbackServerContext* context,
                                                           const grpc::ByteBuffer* request) override;

  using Ctx = grpc::CallbackServerContext;
  using Bytes = grpc::ByteBuffer;
  grpc::ServerUnaryReactor* GetStatus(Ctx* context, const Bytes* request, Bytes* reply) override;
  grpc::ServerUnaryReactor* SetAudio(Ctx* context, const Bytes* request, Bytes* reply) override;
  grpc::ServerUnaryReactor* SetCamera(Ctx* context, const Bytes* request, Bytes* reply) override;
  grpc::ServerUnaryReactor* SetPaused(Ctx* context, const Bytes* request, Bytes* reply) override;
  grpc::ServerUnaryReactor* Disconnect(Ctx* context, const Bytes* request, Bytes* reply) override;
  grpc::ServerUnaryReactor* StartPairing(Ctx* context, const Bytes* request, Bytes* reply) override;
  grpc::ServerUnaryReactor* CancelPairing(Ctx* context, const Bytes* request, Bytes* reply) override;
  grpc::ServerUnaryReactor* ListPairedDevices(Ctx* context, const Bytes* request, Bytes* reply) override;
  grpc::ServerUnaryReactor* ForgetDevice(Ctx* context, const Bytes* request, Bytes* reply) override;
  grpc::ServerUnaryReactor* UpdateDevice(Ctx* context, const Bytes* request, Bytes* reply) override;
  grpc::ServerUnaryReactor* GetDiagnostics(Ctx* context, const Bytes* request, Bytes* reply) override;
  grpc::ServerUnaryReactor* GetSettings(Ctx* context, const Bytes* request, Bytes* reply) override;
  grpc::ServerUnaryReactor* UpdateSettings(Ctx* context, const Bytes* request, Bytes* reply) override;

  // Publishes a snapshot of the state, built and sent under the state lock.
  void broadcast_state();

 private:
  // The methods' effects on decoded messages.
  void set_audio(const kavri::SetAudioRequest& request, kavri::CommandResponse& reply);
  void set_camera(const kavri::SetCameraRequest& request, kavri::CommandResponse& reply);
  void set_paused(const kavri::SetPausedRequest& request, kavri::CommandResponse& reply);
  void disconnect(const kavri::DisconnectRequest& request, kavri::CommandResponse& reply);
  void start_pairing(const kavri::StartPairingRequest& request, kavri::PairingInfo& reply);
  void cancel_pairing(const kavri::CancelPairingRequest& request, kavri::CommandResponse& reply);
  void list_paired_devices(const kavri::ListPairedDevicesRequest& request, kavri::PairedDevicesList& reply);
  void forget_device(const kavri::ForgetDeviceRequest& request, kavri::CommandResponse& reply);
  void update_device(const kavri::UpdateDeviceRequest& request, kavri::CommandResponse& reply);
  void get_diagnostics(const kavri::GetDiagnosticsRequest& request, kavri::DiagnosticsReport& reply);
  void get_settings(const kavri::GetSettingsRequest& request, kavri::DaemonSettings& reply);
  void update_settings(const kavri::UpdateSettingsRequest& request, kavri::CommandResponse& reply);

  SharedState state_;
  // Called with no state lock held (the lock order puts the state last).
  std::shared_ptr<kavri::net::PairingManager> pairing_manager_;
  std::shared_ptr<StatusChannel> status_tx_;
};

// A paired-device record as the control service describes it.
kavri::DeviceInfo to_device_info(const kavri::net::PairedDeviceRecord& record);

// The bit rate SetAudio stores for a quality (compared byte for byte) and a
// channel count.
int audio_bitrate_bps(std::string_view quality, int channels);

}  // namespace kavri::daemon
