#include "window_app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "bridge.h"
#include "theme.h"

namespace kavri::window {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// A page whose web process ends this many times within the window is not
// reloaded again, so a page that brings its process down at once cannot
// loop.
constexpr std::size_t kTerminationsBeforeGivingUp = 3;
constexpr auto kTerminationWindow = std::chrono::minutes(1);

// Everything the GTK callbacks reach. Created once by run and never freed:
// command tasks may still answer after the main loop has ended.
struct App {
  WindowConfig config;
  AssetTable assets;
  std::unique_ptr<ManagedState> state;
  CommandHandler handler;
  std::vector<Plugin> plugins;
  std::string secret;
  AsyncRuntime runtime{std::max(2u, std::thread::hardware_concurrency())};
  CommandContext context{*state, runtime};

  // Touched on the GTK thread only; null once the window is gone.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  struct Press {
    guint button;
    gdouble x_root, y_root;
    guint32 time;
  };
  std::optional<Press> press;  // the primary button is down on the view
  // When the web process ended, oldest first: at most the last
  // kTerminationsBeforeGivingUp times.
  std::deque<std::chrono::steady_clock::time_point> terminations;

  App(WindowConfig c, AssetTable a, std::unique_ptr<ManagedState> s, CommandHandler h, std::vector<Plugin> p)
      : config(std::move(c)), assets(a), state(std::move(s)), handler(std::move(h)), plugins(std::move(p)) {}
};

// An answer waiting for the GTK thread: the reply object and the script
// context of the message it answers.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string envelope;
};

gboolean deliver_reply(gpointer data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  // The reply value must belong to the message's own context.
  JSCValue* value = jsc_value_new_from_json(pending->context, pending->envelope.c_str());
  if (value == nullptr) value = jsc_value_new_null(pending->context);
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  return G_SOURCE_REMOVE;
}

// Settles one page call. The first resolve or reject wins; a responder
// dropped unanswered rejects the call, so no promise is left pending forever.
class ReplyResponder final : public Responder {
 public:
  ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context, std::string command)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        command_(std::move(command)) {}
  ~ReplyResponder() override {
    if (!answered_.load()) settle(rejected_envelope("command " + command_ + " gave no answer"));
  }
  ReplyResponder(const ReplyResponder&) = delete;
  ReplyResponder& operator=(const ReplyResponder&) = delete;

  void resolve(std::string json) override {
    auto envelope = resolved_envelope(json);
    settle(envelope ? std::move(envelope.value())
                    : rejected_envelope("command " + command_ + ": " + envelope.error().message()));
  }
  void reject(std::string message) override { settle(rejected_envelope(message)); }

 private:
  void settle(std::string envelope) {
    if (answered_.exchange(true)) return;
    // Always queued, never run in place: the reply objects belong to the GTK
    // thread, and the caller may be any thread.
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver_reply, new PendingReply{reply_, context_, std::move(envelope)},
                    nullptr);
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;  // handed to deliver_reply by the one settle
  JSCContext* context_;
  std::string command_;
};

std::string current_uri(App* app) {
  const char* uri = app->view != nullptr ? webkit_web_view_get_uri(app->view) : nullptr;
  return uri != nullptr ? uri : "";
}

void begin_drag(App* app) {
  if (!app->press) return;  // released before the page's message arrived
  gtk_window_begin_move_drag(GTK_WINDOW(app->window), static_cast<gint>(app->press->button),
                             static_cast<gint>(app->press->x_root), static_cast<gint>(app->press->y_root),
                             app->press->time);
  app->press.reset();
}

void invoke_plugin(App* app, const BridgeCall& call, Responder& responder) {
  const std::string_view rest = std::string_view(call.command).substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  const std::string name(rest.substr(0, bar));
  const std::string command(bar == std::string_view::npos ? "" : rest.substr(bar + 1));
  const auto plugin = std::find_if(app->plugins.begin(), app->plugins.end(),
                                   [&](const Plugin& p) { return p.name == name; });
  if (plugin == app->plugins.end() || command.empty()) {
    responder.reject("command " + call.command + " not found");
    return;
  }
  const std::string permission = name + ":" + command;
  const auto& granted = app->config.permissions;
  if (std::find(granted.begin(), granted.end(), permission) == granted.end() || !plugin->handle) {
    responder.reject(name + "." + command + " not allowed: no permission grants it");
    return;
  }
  plugin->handle(command, call.args, responder);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  App* app = static_cast<App*>(data);
  gchar* text = jsc_value_to_json(value, 0);
  auto message = parse_bridge_message(text != nullptr ? text : "", app->secret, current_uri(app));
  g_free(text);

  std::string command;
  if (message) {
    if (const auto* call = std::get_if<BridgeCall>(&message.value())) command = call->command;
  }
  auto responder = std::make_shared<ReplyResponder>(reply, jsc_value_get_context(value), command);
  if (!message) {
    responder->reject(message.error().message());
    return TRUE;
  }
  if (std::holds_alternative<DragRequest>(message.value())) {
    begin_drag(app);
    responder->resolve("null");
    return TRUE;
  }
  auto& call = std::get<BridgeCall>(message.value());
  if (call.command.starts_with(kPluginPrefix)) {
    invoke_plugin(app, call, *responder);
    return TRUE;
  }
  Invocation invocation{call.command, std::move(call.args), responder};
  if (!app->handler || !app->handler(std::move(invocation), app->context)) {
    responder->reject("command " + command + " not found");
  }
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  App* app = static_cast<App*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const EmbeddedAsset* asset = nullptr;
  if (uri != nullptr && is_embedded_uri(uri)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    asset = find_asset(app->assets, path != nullptr && *path != '\0' ? path : "/");
  }
  if (asset == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file for %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto bytes = decompress(*asset);
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, bytes.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(bytes.value()));
  GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string mime(asset->mime_type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Navigation stays on the embedded scheme, in the main frame and in every
// sub-frame; nothing opens a new window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_embedded_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && uri != nullptr && is_embedded_uri(uri)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  App* app = static_cast<App*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    app->press = App::Press{event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<App*>(data)->press.reset();
  return FALSE;
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended by the program";
  }
  return "ended";
}

std::string start_uri(const WindowConfig& config) {
  return std::string(kEmbeddedPrefix) + config.start_path.substr(config.start_path.starts_with('/'));
}

// Without a web process the view draws nothing and the page's calls stop:
// load the page again, which starts a new process, unless the process has
// ended too often of late.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  App* app = static_cast<App*>(data);
  const auto now = std::chrono::steady_clock::now();
  auto& recent = app->terminations;
  recent.push_back(now);
  while (recent.size() > kTerminationsBeforeGivingUp || now - recent.front() >= kTerminationWindow) {
    recent.pop_front();
  }
  if (recent.size() == kTerminationsBeforeGivingUp) {
    std::fprintf(stderr,
                 "kavri-desktop: the page's web process %s; it has ended %zu times within a minute, so the page "
                 "is not reloaded again\n",
                 termination_reason(reason), kTerminationsBeforeGivingUp);
    return;
  }
  std::fprintf(stderr, "kavri-desktop: the page's web process %s; reloading the page\n", termination_reason(reason));
  webkit_web_view_load_uri(view, start_uri(app->config).c_str());
}

void on_view_close(WebKitWebView*, gpointer data) {
  App* app = static_cast<App*>(data);
  if (app->window != nullptr) gtk_widget_destroy(app->window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  App* app = static_cast<App*>(data);
  app->window = nullptr;
  app->view = nullptr;
  gtk_main_quit();
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<App*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  App* app = static_cast<App*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->config.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  if (std::sscanf(app->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1) {
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
}

bool started_for_automation() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view rest(all);
  bool first = true;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view arg = rest.substr(0, end);
    if (!first && arg == "--automation") return true;
    first = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

void add_top_frame_script(WebKitUserContentManager* manager, const std::string& source) {
  const std::string pattern = std::string(kEmbeddedPrefix) + "*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

GdkPixbuf* icon_pixbuf(const WindowConfig& config) {
  const int size = config.icon_size;
  if (size <= 0 || config.icon_rgba.size() != static_cast<std::size_t>(size) * size * 4) return nullptr;
  auto* pixels = new std::vector<std::uint8_t>(config.icon_rgba);
  return gdk_pixbuf_new_from_data(
      pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
      [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, pixels);
}

void build_window(App* app, bool automation) {
  const WindowConfig& config = app->config;

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(kEmbeddedScheme).c_str(), on_scheme_request, app,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        std::string(kEmbeddedScheme).c_str());
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), app);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler_name(kMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(on_script_message), app);
  add_top_frame_script(content, bridge_script(app->secret));
  for (const Plugin& plugin : app->plugins) {
    if (!plugin.init_script.empty()) add_top_frame_script(content, plugin.init_script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  if (const char* mock = std::getenv("KAVRI_MOCK_CAPTURE"); mock != nullptr && std::strcmp(mock, "1") == 0) {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }

  app->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           content, "settings", settings, "is-controlled-by-automation",
                                           automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);  // the view holds it
  g_signal_connect(app->view, "decide-policy", G_CALLBACK(on_decide_policy), app);
  g_signal_connect(app->view, "create", G_CALLBACK(on_create), app);
  g_signal_connect(app->view, "permission-request", G_CALLBACK(on_permission_request), app);
  g_signal_connect(app->view, "close", G_CALLBACK(on_view_close), app);
  g_signal_connect(app->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), app);
  g_signal_connect(app->view, "button-press-event", G_CALLBACK(on_button_press), app);
  g_signal_connect(app->view, "button-release-event", G_CALLBACK(on_button_release), app);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  app->window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations ? TRUE : FALSE);
  if (GdkPixbuf* icon = icon_pixbuf(config)) {
    gtk_window_set_default_icon(icon);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(app->view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), app);

  follow_desktop_color_scheme([](bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  });

  webkit_web_view_load_uri(app->view, start_uri(config).c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(app->view));
}

GLogWriterOutput discard_structured(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}
void discard_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
void discard_print(const gchar*) {}

}  // namespace

void silence_toolkit_messages() {
  // glibc's `stderr` is an ordinary variable: reports written through it go
  // to the private duplicate, which children do not inherit (close-on-exec).
  const int own_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (own_stderr >= 0 && null_device >= 0) {
    if (FILE* reports = fdopen(own_stderr, "w")) {
      std::fflush(stderr);
      std::setvbuf(reports, nullptr, _IONBF, 0);
      stderr = reports;
      std::fflush(stdout);
      dup2(null_device, STDOUT_FILENO);
      dup2(null_device, STDERR_FILENO);
    }
  }
  if (null_device >= 0) close(null_device);
  g_log_set_writer_func(discard_structured, nullptr, nullptr);
  g_log_set_default_handler(discard_message, nullptr);
  g_set_print_handler(discard_print);
  g_set_printerr_handler(discard_print);
}

WindowApp::Builder& WindowApp::Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

WindowApp::Builder& WindowApp::Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Result<void> WindowApp::Builder::run(WindowConfig config, AssetTable assets) {
  std::string secret = new_bridge_secret();
  if (secret.empty()) return Error("no random secret for the script bridge");
  if (!config.application_id.empty()) g_set_prgname(config.application_id.c_str());
  if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Error("GTK could not be initialised (no display?)");

  auto* app = new App(std::move(config), assets, std::move(state_), std::move(handler_), std::move(plugins_));
  app->secret = std::move(secret);
  build_window(app, started_for_automation());
  gtk_main();
  return {};
}

}  // namespace kavri::window
