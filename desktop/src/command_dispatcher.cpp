#include "command_dispatcher.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "app_state.h"
#include "command_args.h"
#include "commands.h"
#include "json_forms.h"

namespace kavri::desktop {
namespace {

using kavri::window::CommandArgs;

// A command with its arguments read, waiting to run with the slot locked.
using Body = std::function<std::string(const AppState&, ClientSlot&)>;
// Reads a command's arguments; the refusal names the key and the command.
using ReadArguments = Result<Body> (*)(const CommandArgs&);

Result<Body> without_arguments(std::string (*body)(const AppState&, ClientSlot&)) { return Body(body); }

const std::unordered_map<std::string_view, ReadArguments>& command_table() {
  static const std::unordered_map<std::string_view, ReadArguments> table{
      {"get_status", [](const CommandArgs&) { return without_arguments(&get_status); }},
      {"start_pairing", [](const CommandArgs&) { return without_arguments(&start_pairing); }},
      {"cancel_pairing", [](const CommandArgs&) { return without_arguments(&cancel_pairing); }},
      {"get_settings", [](const CommandArgs&) { return without_arguments(&get_settings); }},
      {"update_settings",
       [](const CommandArgs& args) -> Result<Body> {
         auto value = args.required<nlohmann::json>("settings");
         if (!value) return value.error();
         auto settings = kavri::proto::daemon_settings_from_json(*value);
         if (!settings) return args.invalid("settings", settings.error().message());
         return Body([settings = std::move(*settings)](const AppState& state, ClientSlot& client) {
           return update_settings(state, client, settings);
         });
       }},
      {"list_paired_devices", [](const CommandArgs&) { return without_arguments(&list_paired_devices); }},
      {"forget_device",
       [](const CommandArgs& args) -> Result<Body> {
         auto device_id = args.required<std::string>("deviceId");
         if (!device_id) return device_id.error();
         return Body([id = std::move(*device_id)](const AppState& state, ClientSlot& client) {
           return forget_device(state, client, id);
         });
       }},
      {"update_device",
       [](const CommandArgs& args) -> Result<Body> {
         auto device_id = args.required<std::string>("deviceId");
         if (!device_id) return device_id.error();
         auto auto_connect = args.optional<bool>("autoConnect");
         if (!auto_connect) return auto_connect.error();
         return Body([id = std::move(*device_id), on = *auto_connect](const AppState& state, ClientSlot& client) {
           return update_device(state, client, id, on);
         });
       }},
      {"set_paused",
       [](const CommandArgs& args) -> Result<Body> {
         auto paused = args.required<bool>("paused");
         if (!paused) return paused.error();
         return Body([paused = *paused](const AppState& state, ClientSlot& client) {
           return set_paused(state, client, paused);
         });
       }},
      {"set_audio",
       [](const CommandArgs& args) -> Result<Body> {
         AudioArgs audio;
         auto channels = args.required<std::int32_t>("channels");
         if (!channels) return channels.error();
         auto quality = args.required<std::string>("quality");
         if (!quality) return quality.error();
         auto noise_suppression = args.optional<bool>("noiseSuppression");
         if (!noise_suppression) return noise_suppression.error();
         auto echo_cancellation = args.optional<bool>("echoCancellation");
         if (!echo_cancellation) return echo_cancellation.error();
         audio.channels = *channels;
         audio.quality = std::move(*quality);
         audio.noise_suppression = *noise_suppression;
         audio.echo_cancellation = *echo_cancellation;
         return Body([audio = std::move(audio)](const AppState& state, ClientSlot& client) {
           return set_audio(state, client, audio);
         });
       }},
      {"set_camera",
       [](const CommandArgs& args) -> Result<Body> {
         CameraArgs camera;
         // Keys in lower camel case only: a snake-case spelling is an unknown
         // key and is ignored like any other.
         auto facing = args.optional<std::string>("facing");
         if (!facing) return facing.error();
         auto lens = args.optional<std::string>("lens");
         if (!lens) return lens.error();
         camera.facing = std::move(*facing);
         camera.lens = std::move(*lens);
         const std::pair<const char*, std::optional<bool>*> switches[] = {
             {"torch", &camera.torch},
             {"autoExposure", &camera.auto_exposure},
             {"noiseReduction", &camera.noise_reduction},
             {"lowLightBoost", &camera.low_light_boost},
             {"portraitCrop", &camera.portrait_crop},
         };
         for (const auto& [key, target] : switches) {
           auto value = args.optional<bool>(key);
           if (!value) return value.error();
           *target = *value;
         }
         return Body([camera = std::move(camera)](const AppState& state, ClientSlot& client) {
           return set_camera(state, client, camera);
         });
       }},
      {"disconnect_session", [](const CommandArgs&) { return without_arguments(&disconnect_session); }},
      {"get_diagnostics", [](const CommandArgs&) { return without_arguments(&get_diagnostics); }},
  };
  return table;
}

// One accepted call. Member order matters: the place is destroyed before the
// state that owns its queue.
struct PendingCommand {
  AppState state;
  std::optional<FairGuarded<ClientSlot>::Place> place;
  std::string name;
  Body body;
  std::shared_ptr<kavri::window::Responder> responder;
};

void report_stopped(PendingCommand& command, std::string_view reason) noexcept {
  try {
    const std::string text = "command `" + command.name + "` stopped: " + std::string(reason);
    std::fprintf(stderr, "%s\n", text.c_str());
    command.responder->reject(text);
  } catch (...) {
    // Nothing is left to tell: the page's call stays unanswered, the queue
    // has already moved on.
  }
}

// Runs on the runtime: waits for the turn, runs the body with the slot
// locked, releases the slot, then answers.
void run_pending(PendingCommand& command) noexcept {
  try {
    std::string answer = command.body(command.state, command.place->wait());
    command.place.reset();
    command.responder->resolve(std::move(answer));
  } catch (const std::exception& e) {
    command.place.reset();
    report_stopped(command, e.what());
  } catch (...) {
    command.place.reset();
    report_stopped(command, "unknown exception");
  }
}

// A daemon that accepts calls and never answers holds each command for up to
// its time limits while the page keeps calling: beyond this many commands
// queued, new ones are refused rather than kept without bound.
constexpr std::uint64_t kMaxQueuedCommands = 256;

// Places are taken and their bodies submitted under this lock, so the
// runtime starts the bodies in place order even if calls arrived on several
// threads at once (see fair_mutex.h: otherwise the runtime's threads could all
// wait on places whose predecessor was never started).
std::mutex arrival_order;

}  // namespace

bool command_dispatcher(kavri::window::Invocation&& call, kavri::window::CommandContext& context) {
  const auto& table = command_table();
  const auto found = table.find(call.command);
  if (found == table.end()) return false;

  auto body = found->second(CommandArgs(call.command, call.args));
  if (!body) {
    call.responder->reject(body.error().message());
    return true;
  }

  auto command = std::make_shared<PendingCommand>();
  command->state = context.state.get<AppState>();
  command->name = call.command;
  command->body = std::move(*body);
  command->responder = std::move(call.responder);

  std::lock_guard lock(arrival_order);
  if (command->state.daemon_client->places_in_queue() >= kMaxQueuedCommands) {
    command->responder->reject("command `" + command->name + "` refused: " + std::to_string(kMaxQueuedCommands) +
                               " commands are already waiting for the daemon");
    return true;
  }
  command->place.emplace(command->state.daemon_client->take_place());
  context.runtime.spawn([command] { run_pending(*command); });
  return true;
}

}  // namespace kavri::desktop
