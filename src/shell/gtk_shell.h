// gtk_shell.h: the desktop shell on GTK 3 + WebKitGTK 4.1.
//
// One GtkWindow with one WebKitWebView per declared window, created hidden, frameless and
// transparent. Pages are served from the embedded front end on the `velmora` scheme; the bridge
// posts invocations to the `ipc` scheme, where the permission gate, the plug-in commands and the
// command hook answer them; `asset` serves files of the jobs folder within its scope.
//
// Thread rule: every GTK and WebKit call happens on the main thread. The AppHandle members may
// be called from any thread: they hop onto the main thread (and wait, when they have a result).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dialog_service.h"
#include "commands/shell_builder.h"
#include "platform/worker_pools.h"
#include "shell/app_context.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace velmora::shell {

class ScriptedDialogService;

// Automation runs only: the file the shell logs its main loop's stalls to (see gtk_shell.cpp).
inline constexpr const char* kMainLoopLogVariable = "VELMORA_TEST_MAIN_LOOP_LOG";

struct ShellOptions {
  // Allow WebDriver automation (webkit2gtk-driver); with VELMORA_TEST_DIALOG_ANSWERS set, file
  // dialogs are answered from that script (see scripted_dialogs.h) instead of GTK.
  bool automation = false;
  std::vector<std::string> argv;  // for a restart
};

// Parses the program's own flags (--automation); other arguments are kept for GTK.
ShellOptions parse_shell_options(int argc, char** argv);

class GtkShell final : public commands::AppHandle, public commands::ShellBuilder, public commands::DialogService {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;

  // AppHandle
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const override;
  std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) override;
  std::expected<void, std::string> emit_json(std::string_view event, std::string_view payload_json) override;
  bool has_window(std::string_view label) const override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  void request_exit(int code) override;
  WorkerPools& worker_pools() override { return pools_; }
  commands::StateStore& states() override { return states_; }
  const commands::StateStore& states() const override { return states_; }

  // ShellBuilder
  commands::AppHandle& handle() override { return *this; }
  void manage(commands::StateStore states) override { states_ = std::move(states); }
  void plugin(commands::ShellPlugin plugin) override { plugins_.push_back(plugin); }
  void setup(commands::SetupHook hook) override { setup_hook_ = std::move(hook); }
  void on_menu_event(commands::MenuHook hook) override { menu_hooks_.push_back(std::move(hook)); }
  void on_window_event(commands::WindowHook hook) override { window_hooks_.push_back(std::move(hook)); }
  void invoke_handler(commands::CommandHook hook) override { command_hook_ = std::move(hook); }
  std::expected<void, std::string> build_configuration() override;
  std::expected<void, std::string> build() override;
  std::expected<int, std::string> run(commands::RunEventHook on_run_event) override;
  // Through GApplication's single-instance mechanism on the session bus: activates the first
  // program on this data folder, which presents its window. Waits up to three seconds for a first
  // program still starting; false when none answers (a velmora-invoke holding the folder, say),
  // without a session bus or in automation mode.
  bool hand_off_to_running_instance() override;

  // DialogService: GTK file choosers, shown on the main thread.
  void show(commands::DialogRequest request, commands::DialogDone done) override;

  struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The last primary press on the page, for starting a window move.
    unsigned button = 1;
    double root_x = 0;
    double root_y = 0;
    std::uint32_t time = 0;
    bool drag_inside = false;
    bool dropping = false;
    const WindowDeclaration* declaration = nullptr;
  };

 private:
  friend struct ShellCallbacks;

  Window* find_window(std::string_view label);
  Window* find_window(WebKitWebView* view);
  WebKitWebView* first_visible_view();
  std::expected<void, std::string> create_windows();
  void exit_requested(int code, bool preventable);
  void close_requested(Window& window);
  // A hidden window other than "main" lets its page go (its web process held some 290 MB for
  // the whole session); showing it builds the view again.
  void release_page(Window& window);
  void build_view(Window& w);
  void restart();

  void serve_app_request(WebKitURISchemeRequest* request);
  void serve_asset_request(WebKitURISchemeRequest* request);
  void serve_ipc_request(WebKitURISchemeRequest* request);
  // The rest of an invocation once its body is read, on the main thread, in arrival order.
  void continue_ipc_request(WebKitURISchemeRequest* request, const std::string& label,
                            std::expected<commands::RequestText, std::string> request_text);
  void deliver_read_bodies();
  // Answers one plug-in command by its row (gtk_plugins.cpp); `reply` may be called later, on
  // any thread.
  void run_plugin_command(Window& window, const std::string& command, const json::Value& args,
                          std::function<void(commands::CommandResult)> reply);
  friend struct PluginCommands;  // the rows' handlers
  void emit_on_main(const std::string& event, const std::string& payload_json);

  ShellOptions options_;
  std::unique_ptr<ScriptedDialogService> scripted_dialogs_;  // automation runs only
  std::optional<AppContext> context_;
  commands::StateStore states_;
  std::vector<commands::ShellPlugin> plugins_;
  commands::SetupHook setup_hook_;
  std::vector<commands::MenuHook> menu_hooks_;
  std::vector<commands::WindowHook> window_hooks_;
  commands::CommandHook command_hook_;
  commands::RunEventHook run_event_hook_;

  std::string invoke_key_;  // random per process, compared in constant time
  std::atomic<std::uint64_t> next_listener_id_{1};
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // main thread only
  bool windows_created_ = false;
  // Invocation bodies are read off the main thread (a save carries every segment, tens of
  // megabytes) and continue here in the order they arrived. Main thread only.
  std::uint64_t next_body_ = 0;
  std::uint64_t next_delivered_body_ = 0;
  std::map<std::uint64_t, std::function<void()>> read_bodies_;
  // Takes the single-instance name on the session bus (once; not in automation mode).
  void register_unique_application();
  void* unique_app_ = nullptr;  // the GApplication that answers a second start
  int exit_code_ = 0;
  bool quitting_ = false;
  std::shared_ptr<updates::Updater> updater_;
  WorkerPools pools_;
};

}  // namespace velmora::shell
