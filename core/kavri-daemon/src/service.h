// The control service: the fourteen methods of kavri.KavriDaemonService over
// the shared state, the status channel and the pairing manager.
//
// Served by gRPC's callback API: every call runs on gRPC's threads, takes the
// state lock only for short sections, and never blocks. No method answers
// with an error status; only a path outside the service gets status 12
// (UNIMPLEMENTED, gRPC's own exact, case-sensitive routing). A call that hits
// a broken invariant is reported on standard error and fails with INTERNAL
// while the rest of the daemon goes on.
#pragma once

#include <memory>

#include "kavri.grpc.pb.h"
#include "pairing.h"
#include "state.h"
#include "status_channel.h"

namespace kavri::daemon {

class KavriDaemonServiceImpl final : public kavri::KavriDaemonService::CallbackService {
 public:
  KavriDaemonServiceImpl(SharedState state, std::shared_ptr<kavri::net::PairingManager> pairing_manager,
                         std::shared_ptr<StatusChannel> status_tx);

  // Relays every snapshot published after the call arrived; nothing is sent
  // at subscription. A subscriber that falls more than the ring behind skips
  // silently to the oldest snapshot still held. Ends when the client goes.
  grpc::ServerWriteReactor<kavri::DaemonStatus>* StreamStatus(grpc::CallbackServerContext* context,
                                                              const kavri::StreamStatusRequest* request) override;
  grpc::ServerUnaryReactor* GetStatus(grpc::CallbackServerContext* context, const kavri::GetStatusRequest* request,
                                      kavri::DaemonStatus* reply) override;
  grpc::ServerUnaryReactor* SetAudio(grpc::CallbackServerContext* context, const kavri::SetAudioRequest* request,
                                     kavri::CommandResponse* reply) override;
  grpc::ServerUnaryReactor* SetCamera(grpc::CallbackServerContext* context, const kavri::SetCameraRequest* request,
                                      kavri::CommandResponse* reply) override;
  grpc::ServerUnaryReactor* SetPaused(grpc::CallbackServerContext* context, const kavri::SetPausedRequest* request,
                                      kavri::CommandResponse* reply) override;
  grpc::ServerUnaryReactor* Disconnect(grpc::CallbackServerContext* context, const kavri::DisconnectRequest* request,
                                       kavri::CommandResponse* reply) override;
  grpc::ServerUnaryReactor* StartPairing(grpc::CallbackServerContext* context,
                                         const kavri::StartPairingRequest* request,
                                         kavri::PairingInfo* reply) override;
  grpc::ServerUnaryReactor* CancelPairing(grpc::CallbackServerContext* context,
                                          const kavri::CancelPairingRequest* request,
                                          kavri::CommandResponse* reply) override;
  grpc::ServerUnaryReactor* ListPairedDevices(grpc::CallbackServerContext* context,
                                              const kavri::ListPairedDevicesRequest* request,
                                              kavri::PairedDevicesList* reply) override;
  grpc::ServerUnaryReactor* ForgetDevice(grpc::CallbackServerContext* context,
                                         const kavri::ForgetDeviceRequest* request,
                                         kavri::CommandResponse* reply) override;
  grpc::ServerUnaryReactor* UpdateDevice(grpc::CallbackServerContext* context,
                                         const kavri::UpdateDeviceRequest* request,
                                         kavri::CommandResponse* reply) override;
  grpc::ServerUnaryReactor* GetDiagnostics(grpc::CallbackServerContext* context,
                                           const kavri::GetDiagnosticsRequest* request,
                                           kavri::DiagnosticsReport* reply) override;
  grpc::ServerUnaryReactor* GetSettings(grpc::CallbackServerContext* context, const kavri::GetSettingsRequest* request,
                                        kavri::DaemonSettings* reply) override;
  grpc::ServerUnaryReactor* UpdateSettings(grpc::CallbackServerContext* context,
                                           const kavri::UpdateSettingsRequest* request,
                                           kavri::CommandResponse* reply) override;

  // Publishes a snapshot of the state, built and sent under the state lock.
  void broadcast_state();

 private:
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
