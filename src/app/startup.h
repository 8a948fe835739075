// startup.h: the whole life of the process: `run`, the setup, menu and window hooks, the run-event
// callback and the exit clean-up.
//
// `run` speaks to the desktop shell only through `ShellBuilder`, so this library stays free of
// GTK: the GTK shell (src/shell) implements it for the real program, tests implement it with a
// fake. Hooks run on the shell's event-loop thread; the exit clean-up runs on the async run time.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "commands/dispatcher.h"

namespace velmora::app {

enum class ShellPlugin : std::uint8_t { Dialog, Updater, Process };

// An exit request as the event loop reports it. `prevent` holds it back; a restart cannot be
// held back (`preventable` false).
struct RunEvent {
  bool exit_requested = false;
  std::optional<int> code{};
  bool preventable = true;
  bool prevented = false;
  void prevent_exit() {
    if (preventable) prevented = true;
  }
};

struct WindowEvent {
  enum class Kind : std::uint8_t { CloseRequested, Other };
  Kind kind = Kind::Other;
  bool close_prevented = false;
};

using SetupHook = std::function<void(AppHandle&)>;
using MenuHook = std::function<void(AppHandle&, std::string_view item_id)>;
using WindowHook = std::function<void(AppHandle&, std::string_view label, WindowEvent&)>;
using CommandHook = std::function<bool(Invocation)>;
using RunEventHook = std::function<void(AppHandle&, RunEvent&)>;

// What `run` asks of the web-view shell, in the order it asks.
class ShellBuilder {
 public:
  virtual ~ShellBuilder() = default;
  // The application handle the hooks and commands will receive.
  virtual AppHandle& handle() = 0;
  virtual void manage(SharedStates states) = 0;
  virtual void plugin(ShellPlugin plugin) = 0;
  virtual void setup(SetupHook hook) = 0;
  virtual void on_menu_event(MenuHook hook) = 0;
  virtual void on_window_event(WindowHook hook) = 0;
  virtual void invoke_handler(CommandHook hook) = 0;
  // Builds the shell configuration; `run` calls it on a thread with an 8 MiB stack.
  virtual std::expected<void, std::string> build_configuration() = 0;
  virtual std::expected<void, std::string> build() = 0;
  // Creates the declared windows hidden, calls the setup hook and runs the event loop until an
  // exit request passes the callback; returns that request's code, or the error of creating the
  // windows.
  virtual std::expected<int, std::string> run(RunEventHook on_run_event) = 0;
  // Another program holds the data folder: asks it to show its window. True when it was asked
  // (this program then ends); false where no such hand-off exists.
  virtual bool hand_off_to_running_instance() { return false; }
};

// Starts the program on `shell`; never returns (exit status 101 after a fatal start-up error).
[[noreturn]] void run(ShellBuilder& shell);

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it. Fails with the
// text of the error the thread start returned when the thread cannot be started.
[[nodiscard]] std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                                        const std::function<void()>& work);

void app_setup(AppHandle& app);
void forward_menu_event(AppHandle& app, std::string_view item_id);
void handle_window_close_request(AppHandle& app, std::string_view label, WindowEvent& event);
void on_run_event(AppHandle& app, RunEvent& event, const std::shared_ptr<std::atomic<bool>>& exit_cleanup_started);
void app_exit_cleanup(AppHandle& app, int code);

}  // namespace velmora::app
