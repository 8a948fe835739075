/*
 * Takes the process from claiming its data folder to its final exit code. `run` locks the folder
 * and cleans up interrupted work, then opens the logs, hands the shared states, commands and hooks
 * to the shell, and enters the event loop. Exit takes two passes: the first request is held back
 * while clean-up runs on a worker pool, and clean-up then repeats the request, which goes through.
 * A shared atomic flag tells the two apart. The states must be in place before the hooks run,
 * because clean-up looks them up by key.
 */
#include "app/shared_states.h"
#include "app/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/commands.h"
#include "app/onboarding.h"
#include "app/startup_lock.h"
#include "commands/process_log.h"
#include "managed_pdf2zh/worker_state.h"
#include "managed_rwkv/runtime_paths.h"
#include "managed_rwkv/runtime_registry.h"
#include "pdf_pages/repair.h"
#include "pdf_pages/page_artifact_compression.h"
#include "platform/worker_pools.h"
#include "platform/json/value.h"
#include "rwkv_api/debug_logs.h"
#include "velmora_jobs/store/app_store.h"
#include "velmora_jobs/store/index_writes.h"

namespace velmora::app {
namespace {

// `_exit` skips static destructors and atexit handlers, so the message has to be logged first.
[[noreturn]] void fatal(const std::string& message) {
  commands::log_line(message);
  ::_exit(101);
}

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  // The pthread calls return their error; they leave errno as it was.
  auto failed = [](int error) { return std::unexpected(std::string(std::strerror(error))); };
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return failed(e);
  // A refused size, such as one below the system's minimum, skips the thread creation below, but
  // `attr` is still destroyed before the error is returned.
  int error = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread gets a pointer to the caller's `work`, not a copy; this holds only because the join
  // below keeps the caller waiting. The const cast merely fits the `void*` parameter, and `body`
  // restores the const.
  if (error == 0) error = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attr);
  if (error != 0) return failed(error);
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  return {};
}

void app_setup(commands::AppHandle& app) {
  (void)managed_rwkv::run_legacy_rwkv_migrations(app);
  pdf_pages::resume_page_compressions(app);
  OnboardingDecision decision = compute_onboarding_decision(app);
  std::string_view label = decision.needs_onboarding ? "onboarding" : "main";
  if (!app.has_window(label)) return;
  (void)app.show_window(label);
  (void)app.focus_window(label);
  // A returning user never sees the onboarding: its hidden page need not stay loaded.
  if (label == "main" && app.has_window("onboarding")) (void)app.hide_window("onboarding");
}

void forward_menu_event(commands::AppHandle& app, std::string_view item_id) {
  (void)app.emit(kMenuEvent, json::Value(item_id));
}

void handle_window_close_request(commands::AppHandle& app, std::string_view label, commands::WindowEvent& event) {
  if (event.kind != commands::WindowEvent::Kind::CloseRequested) return;
  if (label != "main" && label != "onboarding") return;
  // The window stays open for now: the close becomes an exit request with code 0, so it takes the
  // same clean-up path as any other exit.
  event.close_prevented = true;
  app.request_exit(0);
}

void on_run_event(commands::AppHandle& app, commands::RunEvent& event,
                  const std::shared_ptr<std::atomic<bool>>& exit_cleanup_started) {
  if (!event.exit_requested) return;
  // `exchange` returns the old value, so exactly one request sees false and starts the clean-up.
  // Closing the main window, for example, asks with code 0 and is held; the clean-up then asks
  // with 0 again, sees true here and is let through.
  if (exit_cleanup_started->exchange(true)) return;  // later requests pass at once
  int code = event.code.value_or(0);
  event.prevent_exit();
  // The task outlives this call, so it captures a pointer to the handle, which must stay valid
  // until the clean-up ends.
  commands::AppHandle* handle = &app;
  app.worker_pools().spawn([handle, code] { app_exit_cleanup(*handle, code); });
}

void app_exit_cleanup(commands::AppHandle& app, int code) {
  if (auto registry = app.states().find(managed_rwkv::kRuntimeRegistryState)) {
    if (auto stopped = managed_rwkv::shutdown_managed_rwkv_runtime(*registry, app); !stopped) {
      commands::log_line("[managed-rwkv] app-exit cleanup failed: " + stopped.error());
    }
  }
  if (managed_pdf2zh::stop_pdf2zh_worker(app)) commands::log_line("[pdf2zh-worker] stopped during app exit");
  // A page file swap in progress is finished, not cut off by the exit.
  pdf_pages::stop_page_compressions();
  if (auto tables = app.states().find(jobs::kStoreTablesState)) jobs::flush_all_index_writes(*tables);
  // Must stay last: this request is no longer held back, so the process may end before anything
  // placed after it runs.
  app.request_exit(code);
}

void run(commands::ShellBuilder& shell) {
  // Before anything touches the data folder (the process log first of all).
  if (auto data_dir = shell.handle().app_data_dir()) {
    if (auto held = hold_data_folder_lock(*data_dir); !held) {
      if (shell.hand_off_to_running_instance()) ::_exit(0);
      commands::log_line(held.error());
      ::_exit(1);
    }
    // Before the app's states exist: the sweep has tables of its own, gone once it is done (the
    // app reads what it left from the files).
    const jobs::StoreTables sweep_tables;
    // If the local folder does not resolve, the data folder stands in for it, and the sweep then
    // skips its second pass over reset leftovers.
    clean_up_interrupted_work(*data_dir, shell.handle().app_local_data_dir().value_or(*data_dir),
                              jobs::store_environment(shell.handle().environment(), sweep_tables));
  }
  commands::init_app_log(shell.handle().environment());
  rwkv_api::init_rwkv_io_debug_log(shell.handle().environment());
  rwkv_api::init_rwkv_performance_log(shell.handle().environment());
  auto exit_cleanup_started = std::make_shared<std::atomic<bool>>(false);

  shell.manage(make_shared_states());
  shell.plugin(commands::ShellPlugin::Dialog);
  shell.plugin(commands::ShellPlugin::Updater);
  shell.plugin(commands::ShellPlugin::Process);

  // The registry and dispatcher live for the whole process: the shell's callbacks reach them
  // until it exits, past the end of this function.
  static commands::CommandRegistry registry;
  register_all_commands(registry);
  static commands::Dispatcher dispatcher(shell.handle(), registry);

  shell.setup(app_setup);
  shell.on_menu_event(forward_menu_event);
  shell.on_window_event(handle_window_close_request);
  shell.invoke_handler(
      [](commands::Invocation invocation) { return dispatcher.dispatch_ipc_command(std::move(invocation)); });

  // Written on the big-stack thread and read after the join, so it needs no lock. It keeps a
  // configuration failure apart from a failure to start the thread.
  std::expected<void, std::string> context;
  if (auto started = run_on_thread_with_stack(8 * 1024 * 1024, [&] { context = shell.build_configuration(); });
      !started) {
    fatal("unable to create thread with 8MiB stack: " + started.error());
  }
  if (!context) fatal("the generated app context failed during its creation: " + context.error());
  if (auto built = shell.build(); !built) fatal("error while building the application: " + built.error());

  auto ended = shell.run([exit_cleanup_started](commands::AppHandle& app, commands::RunEvent& event) {
    on_run_event(app, event, exit_cleanup_started);
  });
  if (!ended) fatal("Failed to setup app: " + ended.error());
  ::_exit(*ended);
}

}  // namespace velmora::app
