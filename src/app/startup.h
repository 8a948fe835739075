// startup.h: the whole life of the process: `run`, the setup, menu and window hooks, the run-event
// callback and the exit clean-up.
//
// `run` speaks to the desktop shell only through `ShellBuilder` (commands/shell_builder.h), so
// this library stays free of GTK. Hooks run on the shell's event-loop thread; the exit clean-up
// runs on the async run time.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "commands/shell_builder.h"

namespace velmora::app {

// Starts the program on `shell`; never returns (exit status 101 after a fatal start-up error).
[[noreturn]] void run(commands::ShellBuilder& shell);

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it. Fails with the
// text of the error the thread start returned when the thread cannot be started.
[[nodiscard]] std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                                        const std::function<void()>& work);

void app_setup(commands::AppHandle& app);
void forward_menu_event(commands::AppHandle& app, std::string_view item_id);
void handle_window_close_request(commands::AppHandle& app, std::string_view label, commands::WindowEvent& event);
void on_run_event(commands::AppHandle& app, commands::RunEvent& event,
                  const std::shared_ptr<std::atomic<bool>>& exit_cleanup_started);
void app_exit_cleanup(commands::AppHandle& app, int code);

}  // namespace velmora::app
