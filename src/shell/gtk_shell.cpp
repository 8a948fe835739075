#include "shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <sodium.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "commands/process_log.h"
#include "platform/app_dirs.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/sha256.h"
#include "shell/bridge_script.h"
#include "shell/main_thread.h"
#include "shell/scripted_dialogs.h"

namespace velmora::shell {

namespace {

std::string random_key() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::string json_text(const json::Value& v) { return json::to_string(v, json::Style::Compact); }

}  // namespace

// C callbacks that reach into the shell.
struct ShellCallbacks {
  static void app_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve_app_request(request);
  }
  static void asset_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve_asset_request(request);
  }
  static void ipc_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve_ipc_request(request);
  }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    shell_of(w)->close_requested(*w);
    return TRUE;  // the hooks decide; a window is destroyed only when the program exits
  }
  static void view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    shell_of(w)->close_requested(*w);
  }
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Only our own origin is ever shown; a dropped file or a link elsewhere goes nowhere.
      if (uri == nullptr || !std::string_view(uri).starts_with(std::string(kAppOrigin) + "/")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }
  static gboolean button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
      w->button = event->button;
      w->root_x = event->x_root;
      w->root_y = event->y_root;
      w->time = event->time;
    }
    return FALSE;
  }
  static json::Value position(gint x, gint y) {
    json::Value p;
    p.set("x", static_cast<std::int64_t>(x));
    p.set("y", static_cast<std::int64_t>(y));
    return p;
  }
  static gboolean drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    json::Value payload;
    payload.set("position", position(x, y));
    if (!w->drag_inside) {
      w->drag_inside = true;
      payload.set("paths", json::Value(json::Array{}));
      emit_to(w, "velmora://drag-enter", payload);
    } else {
      emit_to(w, "velmora://drag-over", payload);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }
  static void drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    g_signal_stop_emission_by_name(widget, "drag-leave");
    w->drag_inside = false;
    // GTK sends a leave right before a drop: report it only when no drop follows.
    post([w] {
      if (!w->dropping) emit_to(w, "velmora://drag-leave", json::Value(nullptr));
    });
  }
  static gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    w->dropping = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }
  static void drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    json::Value paths(json::Array{});
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u != nullptr; ++u) {
        if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.push_back(std::string(file));
          g_free(file);
        }
      }
      g_strfreev(uris);
    }
    json::Value payload;
    payload.set("paths", std::move(paths));
    payload.set("position", position(x, y));
    emit_to(w, "velmora://drag-drop", payload);
    gtk_drag_finish(context, TRUE, FALSE, time);
    w->dropping = false;
    w->drag_inside = false;
  }
  static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Velmora");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                       auto* shell = static_cast<GtkShell*>(s);
                       static bool handed_out = false;
                       if (handed_out) return nullptr;
                       handed_out = true;
                       return shell->first_visible_view();
                     }),
                     self);
    g_signal_connect(
        session, "will-close",
        G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) { static_cast<GtkShell*>(s)->request_exit(0); }), self);
  }

  static GtkShell* shell_of(GtkShell::Window* w) {
    return static_cast<GtkShell*>(g_object_get_data(G_OBJECT(w->window), "velmora-shell"));
  }
  static void emit_to(GtkShell::Window* w, const std::string& event, const json::Value& payload) {
    if (w->view == nullptr) return;
    std::string script = emit_script(event, json_text(payload));
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

ShellOptions parse_shell_options(int argc, char** argv) {
  ShellOptions o;
  for (int i = 0; i < argc; ++i) {
    o.argv.emplace_back(argv[i]);
    if (i > 0 && std::string_view(argv[i]) == "--automation") o.automation = true;
  }
  return o;
}

GtkShell::GtkShell(ShellOptions options) : options_(std::move(options)) { mark_main_thread(); }

GtkShell::~GtkShell() = default;

std::expected<std::filesystem::path, std::string> GtkShell::app_data_dir() const { return app_dirs::app_data_dir(); }
std::expected<std::filesystem::path, std::string> GtkShell::app_local_data_dir() const {
  return app_dirs::app_local_data_dir();
}

std::expected<void, std::string> GtkShell::emit(std::string_view event, const json::Value& payload) {
  return emit_json(event, json_text(payload));
}

std::expected<void, std::string> GtkShell::emit_json(std::string_view event, std::string_view payload_json) {
  std::string e(event), p(payload_json);
  if (on_main_thread()) {
    emit_on_main(e, p);
  } else {
    post([this, e, p] { emit_on_main(e, p); });
  }
  return {};
}

void GtkShell::emit_on_main(const std::string& event, const std::string& payload_json) {
  std::string script = emit_script(event, payload_json);
  for (auto& [label, w] : windows_) {
    if (w->view == nullptr) continue;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

GtkShell::Window* GtkShell::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkShell::Window* GtkShell::find_window(WebKitWebView* view) {
  for (auto& [label, w] : windows_) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

WebKitWebView* GtkShell::first_visible_view() {
  for (const char* label : {"onboarding", "main"}) {
    if (Window* w = find_window(label); w && w->view && gtk_widget_get_visible(w->window)) return w->view;
  }
  for (auto& [label, w] : windows_) {
    if (w->view) return w->view;
  }
  return nullptr;
}

bool GtkShell::has_window(std::string_view label) const {
  std::string l(label);
  return on_main<bool>([this, l] { return windows_.contains(l); });
}

std::expected<void, std::string> GtkShell::show_window(std::string_view label) {
  std::string l(label);
  return on_main<std::expected<void, std::string>>([this, l]() -> std::expected<void, std::string> {
    Window* w = find_window(l);
    if (w == nullptr) return std::unexpected("window not found: " + l);
    if (w->view == nullptr) build_view(*w);
    gtk_widget_show(w->window);
    return {};
  });
}

std::expected<void, std::string> GtkShell::hide_window(std::string_view label) {
  std::string l(label);
  return on_main<std::expected<void, std::string>>([this, l]() -> std::expected<void, std::string> {
    Window* w = find_window(l);
    if (w == nullptr) return std::unexpected("window not found: " + l);
    gtk_widget_hide(w->window);
    if (w->label != "main") release_page(*w);
    return {};
  });
}

// Destroying the view ends its page and, with it, the web process that served only it.
void GtkShell::release_page(Window& window) {
  if (window.view == nullptr) return;
  commands::log_line("[shell] the hidden " + window.label + " window lets its web process go");
  WebKitWebView* view = window.view;
  window.view = nullptr;
  gtk_widget_destroy(GTK_WIDGET(view));
}

std::expected<void, std::string> GtkShell::focus_window(std::string_view label) {
  std::string l(label);
  return on_main<std::expected<void, std::string>>([this, l]() -> std::expected<void, std::string> {
    Window* w = find_window(l);
    if (w == nullptr) return std::unexpected("window not found: " + l);
    if (gtk_widget_get_visible(w->window)) gtk_window_present(GTK_WINDOW(w->window));
    if (w->view) gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return {};
  });
}

void GtkShell::request_exit(int code) {
  post([this, code] { exit_requested(code, true); });
}

void GtkShell::exit_requested(int code, bool preventable) {
  if (quitting_) return;
  commands::RunEvent event{.exit_requested = true, .code = code, .preventable = preventable};
  if (run_event_hook_) run_event_hook_(*this, event);
  if (event.prevented) return;
  quitting_ = true;
  exit_code_ = code;
  gtk_main_quit();
}

void GtkShell::close_requested(Window& window) {
  commands::WindowEvent event{.kind = commands::WindowEvent::Kind::CloseRequested};
  for (auto& hook : window_hooks_) hook(*this, window.label, event);
  if (!event.close_prevented) gtk_widget_hide(window.window);
}

void GtkShell::restart() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::vector<gchar*> argv;
    argv.push_back(exe);
    for (std::size_t i = 1; i < options_.argv.size(); ++i) argv.push_back(options_.argv[i].data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
      commands::log_line(std::string("[shell] restart failed: ") + (error ? error->message : "unknown error"));
      if (error) g_error_free(error);
    }
  }
  exit_requested(0, false);
}

std::expected<void, std::string> GtkShell::build_configuration() {
  auto context = build_app_context(compiled_frontend_files());
  if (!context) return std::unexpected(context.error());
  context_ = std::move(*context);
  return {};
}

// The web process's memory limit for its pressure handler: relief from half of it on.
constexpr guint kWebProcessMemoryLimitMb = 400;

std::expected<void, std::string> GtkShell::build() {
  if (!context_) return std::unexpected(std::string("no configuration"));
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
  invoke_key_ = random_key();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  // As early as the loop's context allows: a second start from now on is handed off, not
  // refused (its activation waits until the loop runs).
  register_unique_application();

  auto data = app_data_dir();
  WebKitWebsiteDataManager* manager = nullptr;
  if (data) {
    std::string base = (*data / "webview").string();
    std::string cache = (*data / "webview-cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  // The web process gives back what it can (dead decoded images, caches, a collection) once it
  // holds a few hundred MB, rather than when the machine runs short.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMb);
  // Strict first: each setter insists conservative < strict against the value already held
  // (defaults 0.33 / 0.5), so raising conservative to 0.5 first is refused with a critical.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.7);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 5.0);
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                 "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  // Every page is our own, served locally: a browser's memory cache only keeps decoded page
  // previews alive long after the page let them go (the main view grew by 330 MB over a
  // 36-page manual).
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "velmora");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velmora");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
  webkit_web_context_register_uri_scheme(web_context_, "velmora", ShellCallbacks::app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, "ipc", ShellCallbacks::ipc_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, "asset", ShellCallbacks::asset_scheme, this, nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(ShellCallbacks::automation_started), this);
  }
  const std::optional<std::string> answers =
      options_.automation ? environment().variable(kDialogAnswersVariable) : std::nullopt;
  if (answers && !answers->empty()) {
    scripted_dialogs_ = std::make_unique<ScriptedDialogService>(*answers);
    commands::install_dialog_service(scripted_dialogs_.get());
  } else {
    commands::install_dialog_service(this);
  }
  return {};
}

std::expected<void, std::string> GtkShell::create_windows() {
  for (const WindowDeclaration& d : context_->windows) {
    auto w = std::make_unique<Window>();
    w->label = d.label;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (w->window == nullptr) return std::unexpected("cannot create the window " + d.label);
    g_object_set_data(G_OBJECT(w->window), "velmora-shell", this);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, d.title.c_str());
    gtk_window_set_default_size(win, static_cast<gint>(d.inner_size.width), static_cast<gint>(d.inner_size.height));
    gtk_window_set_decorated(win, d.decorations);
    gtk_window_set_resizable(win, d.resizable);
    if (d.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (d.min_size) {
      GdkGeometry geometry{};
      geometry.min_width = static_cast<gint>(d.min_size->width);
      geometry.min_height = static_cast<gint>(d.min_size->height);
      gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (d.transparent) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window))) {
        gtk_widget_set_visual(w->window, visual);
      }
      gtk_widget_set_app_paintable(w->window, TRUE);
    }
    GBytes* icon_bytes = g_bytes_new(context_->icon_rgba.data(), context_->icon_rgba.size());
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
    g_bytes_unref(icon_bytes);

    w->declaration = &d;
    g_signal_connect(w->window, "delete-event", G_CALLBACK(ShellCallbacks::delete_event), w.get());
    build_view(*w);
    windows_.emplace(d.label, std::move(w));
  }
  windows_created_ = true;
  return {};
}

// The window's web view, loading its start page: built with the window, and again when a
// window that let its page go is shown.
void GtkShell::build_view(Window& w) {
  const WindowDeclaration& d = *w.declaration;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = bridge_script(w.label, invoke_key_);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  w.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content,
                                   "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  // Painted in the web process without compositing: our pages are documents and forms, and
  // composited layers kept a texture per shown preview (the web process grew from 330 to
  // 525 MB over a 36-page manual where a software GL was all there was, against 206 to
  // 233 MB painted directly).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w.view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA clear{0, 0, 0, 0};
  if (d.transparent) webkit_web_view_set_background_color(w.view, &clear);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));

  Window* raw = &w;
  g_signal_connect(w.view, "close", G_CALLBACK(ShellCallbacks::view_close), raw);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(ShellCallbacks::decide_policy), raw);
  g_signal_connect(w.view, "create", G_CALLBACK(ShellCallbacks::create_view), raw);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(ShellCallbacks::button_press), raw);
  if (d.file_drop) {
    g_signal_connect(w.view, "drag-motion", G_CALLBACK(ShellCallbacks::drag_motion), raw);
    g_signal_connect(w.view, "drag-leave", G_CALLBACK(ShellCallbacks::drag_leave), raw);
    g_signal_connect(w.view, "drag-drop", G_CALLBACK(ShellCallbacks::drag_drop), raw);
    g_signal_connect(w.view, "drag-data-received", G_CALLBACK(ShellCallbacks::drag_data_received), raw);
  }
  std::string start = std::string(kAppOrigin) + "/" + d.start_page;
  webkit_web_view_load_uri(w.view, start.c_str());
}

namespace {

// The name on the session bus that a second start finds. One per data folder: a program on
// another data folder is not the one to hand off to.
std::string unique_application_id() {
  std::string id = "com.velmora.desktop";
  if (auto data = app_dirs::app_data_dir()) id += ".d" + sha256::hex_digest(data->string()).substr(0, 16);
  return id;
}

// Whether `id` has an owner on the session bus; none when the bus cannot be asked.
std::optional<bool> name_has_owner(GDBusConnection* bus, const std::string& id) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

bool GtkShell::hand_off_to_running_instance() {
  // Automation sessions drive their own program; a hand-off would hang them.
  if (options_.automation) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (bus == nullptr) return false;  // no session bus: nobody to hand off to
  const std::string id = unique_application_id();
  // The program holding the lock takes the name early in its start; a start that comes within
  // that moment waits for it. This program never takes the name itself, or the first one would
  // find it taken and never hear of later starts.
  bool owned = false;
  for (int tries = 0; tries < 30 && !owned; ++tries) {
    std::optional<bool> answer = name_has_owner(bus, id);
    if (!answer) break;
    owned = *answer;
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (owned) {
    GApplication* launcher = g_application_new(id.c_str(), G_APPLICATION_IS_LAUNCHER);
    owned = g_application_register(launcher, nullptr, &error) != FALSE;
    g_clear_error(&error);
    if (owned) {
      g_application_activate(launcher);
      // The call is only queued; the program ends with _exit, so send it before answering.
      (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(launcher);
  }
  g_object_unref(bus);
  return owned;
}

void GtkShell::register_unique_application() {
  if (options_.automation || unique_app_ != nullptr) return;
  // A second start activates this instance: present the window that is showing.
  const std::string id = unique_application_id();
  GApplication* unique = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(
      unique, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        for (const char* label : {"onboarding", "main"}) {
          auto it = shell->windows_.find(label);
          if (it == shell->windows_.end() || !gtk_widget_get_visible(it->second->window)) continue;
          commands::log_line(std::string("[shell] a second start handed off; presenting the ") + label + " window");
          gtk_window_present(GTK_WINDOW(it->second->window));
          return;
        }
      }),
      this);
  GError* error = nullptr;
  if (!g_application_register(unique, nullptr, &error)) {
    commands::log_line(std::string("[shell] no single-instance name: ") + (error ? error->message : "unknown error"));
    g_clear_error(&error);
  }
  unique_app_ = unique;
}

namespace {

// Automation runs with VELMORA_TEST_MAIN_LOOP_LOG set: a timer every 10 ms at the priority of
// input events writes "<monotonic ms> <ms late> <ms of that waiting for a processor>" to that
// file whenever it runs 5 ms or more late, so a test can tell how long the window could not
// paint or take input, and how much of it a loaded machine, not this program, took.
constexpr std::chrono::milliseconds kStallWatchInterval{10};

// Nanoseconds this thread has waited on the run queue (the scheduler's own count); 0 when the
// kernel does not keep it.
long long run_queue_wait_ns() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (f == nullptr) return 0;
  long long ran = 0, waited = 0;
  if (std::fscanf(f, "%lld %lld", &ran, &waited) != 2) waited = 0;
  std::fclose(f);
  return waited;
}

void watch_main_loop_stalls(const char* log_path) {
  struct Watch {
    std::FILE* out = nullptr;
    std::chrono::steady_clock::time_point due;
    long long waited_ns = 0;
  };
  // Lives as long as the loop does.
  auto* watch =
      new Watch{std::fopen(log_path, "a"), std::chrono::steady_clock::now() + kStallWatchInterval, run_queue_wait_ns()};
  if (watch->out == nullptr) {
    commands::log_line(std::string("[shell] cannot open the main-loop log ") + log_path);
    delete watch;
    return;
  }
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kStallWatchInterval.count()),
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        const auto now = std::chrono::steady_clock::now();
        const long long waited_ns = run_queue_wait_ns();
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(now - w->due).count();
        if (late >= 5) {
          const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
          std::fprintf(w->out, "%lld %lld %lld\n", static_cast<long long>(at), static_cast<long long>(late),
                       (waited_ns - w->waited_ns) / 1000000);
          std::fflush(w->out);
        }
        w->due = now + kStallWatchInterval;
        w->waited_ns = waited_ns;
        return G_SOURCE_CONTINUE;
      },
      watch, nullptr);
}

}  // namespace

std::expected<int, std::string> GtkShell::run(commands::RunEventHook on_run_event) {
  run_event_hook_ = std::move(on_run_event);
  if (auto created = create_windows(); !created) return std::unexpected(created.error());
  const std::optional<std::string> stall_log =
      options_.automation ? environment().variable(kMainLoopLogVariable) : std::nullopt;
  if (stall_log && !stall_log->empty()) watch_main_loop_stalls(stall_log->c_str());
  // The setup hook runs inside the loop, so every hop onto the main thread is served.
  post([this] {
    if (setup_hook_) setup_hook_(*this);
  });
  gtk_main();
  return exit_code_;
}

}  // namespace velmora::shell
