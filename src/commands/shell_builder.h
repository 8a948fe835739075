// shell_builder.h: what start-up asks of the web-view shell, and the hooks it hands over.
//
// The GTK shell (src/shell) implements `ShellBuilder` for the real program, tests implement it
// with a fake; start-up (src/app) drives it, and main.cpp puts the two together, so neither the
// shell nor start-up includes the other. Hooks run on the shell's event-loop thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "commands/dispatcher.h"

namespace velmora::commands {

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

// What start-up asks of the web-view shell, in the order it asks.
class ShellBuilder {
 public:
  virtual ~ShellBuilder() = default;
  // The application handle the hooks and commands will receive.
  virtual AppHandle& handle() = 0;
  virtual void manage(StateStore states) = 0;
  virtual void plugin(ShellPlugin plugin) = 0;
  virtual void setup(SetupHook hook) = 0;
  virtual void on_menu_event(MenuHook hook) = 0;
  virtual void on_window_event(WindowHook hook) = 0;
  virtual void invoke_handler(CommandHook hook) = 0;
  // Builds the shell configuration; start-up calls it on a thread with an 8 MiB stack.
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

}  // namespace velmora::commands
