/*
 * Decides whether the first-run setup is needed, from a small JSON state file and from what is
 * installed, and carries out the commands that finish or reopen it. Nothing is cached: each
 * decision reads the disk again, so finishing setup writes the file first and then computes its
 * answer from it. Reading problems fall back to the default state, while failures to write the
 * file or to show a window are returned to the caller.
 */
#include "app/onboarding.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "commands/app_handle.h"
#include "managed_pdf2zh/pack_paths.h"
#include "managed_rwkv/runtime_paths.h"
#include "platform/unicode.h"

namespace velmora::app {
namespace fs = std::filesystem;

// The local data reset lists the same file name under the same directory. Changing it in one place
// only would let the finished state survive a reset.
std::expected<fs::path, std::string> onboarding_state_path(const commands::AppHandle& app) {
  auto dir = app.app_local_data_dir();
  if (!dir) return std::unexpected("无法解析 app 数据目录: " + dir.error());
  return *dir / "onboarding.json";
}

// The caller keeps its default state on none, where completed is false, so a damaged file leads
// back to onboarding instead of to an error.
std::optional<OnboardingState> read_onboarding_state(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // Text that is not UTF-8 is as unusable as malformed JSON (the reader would keep its bytes).
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  auto state = json::read_text<OnboardingState>(text);
  if (!state) return std::nullopt;
  return *state;
}

std::expected<void, std::string> write_onboarding_state(const commands::AppHandle& app, const OnboardingState& state) {
  auto path = onboarding_state_path(app);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // On a first start the directory may not exist yet, and it has to be there before the file can
  // be put into it. A directory that already exists sets no error.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("无法创建 app 数据目录: " + ec.message());
  // Our writer cannot fail on this record, so the serialisation error has no way to arise.
  std::string text = json::write_text(state, json::Style::Pretty);
  if (auto written = app.environment().replace_file(*path, text); !written) {
    return std::unexpected("无法写入 onboarding state: " + written.error().cause);
  }
  return {};
}

// Starts from the defaults and overwrites only what could be found out, which is how it gets by
// without an error result.
OnboardingDecision compute_onboarding_decision(const commands::AppHandle& app) {
  OnboardingDecision d;
  if (auto path = onboarding_state_path(app)) {
    if (auto state = read_onboarding_state(*path)) d.state = *state;
  }

  const auto& profile = managed_rwkv::default_runtime_profile();
  // If the paths cannot be resolved, the model counts as not installed, so onboarding stays needed
  // unless it was finished with the local install skipped.
  if (auto paths = managed_rwkv::resolve_managed_rwkv_paths(app, profile)) {
    d.model_installed = managed_rwkv::model_present(*paths, profile);
  }

  // These flags start false, unlike the answer above: with unresolved paths nothing counts as
  // missing, and no download size is added for it.
  bool model_missing = false;
  bool runtime_missing = false;
  if (auto paths = managed_rwkv::resolve_managed_rwkv_paths(app, profile)) {
    model_missing = !managed_rwkv::model_present(*paths, profile);
    runtime_missing = !managed_rwkv::runtime_pack_complete(*paths, profile);
  }
  bool pack_missing = false;
  // The pack counts as missing only when its paths resolve and it is not ready.
  if (auto pack = managed_pdf2zh::resolve_pdf2zh_paths(app)) pack_missing = !pack->ready;

  // Sizes follow the profiles; a size the catalogue does not know counts as 0.
  std::uint64_t total = 0;
  // Only missing parts are added. A missing model of 1000 bytes and a missing runtime pack of 300
  // give 1300 when the PDF pack is ready, and with everything present the total is 0, not absent.
  if (model_missing) total += profile.model_size_bytes;
  if (runtime_missing) total += profile.runtime_pack_size_bytes.value_or(0);
  if (pack_missing) total += managed_pdf2zh::platform_pack_profile().size_bytes.value_or(0);

  d.local_install_size_bytes = total;
  d.model_size_bytes = profile.model_size_bytes;
  // Finishing once is not enough by itself: if the model is gone later and the install was not
  // skipped, onboarding is needed again. An installed model without a finished setup needs it too.
  d.needs_onboarding = !(d.state.completed && (d.model_installed || d.state.skipped_local_install));
  // Looks at completed alone, so a user whose model has disappeared is both returning and in need
  // of onboarding.
  d.is_returning_user = d.state.completed;
  return d;
}

commands::CommandResult get_onboarding_decision(commands::AppHandle& app) {
  return commands::Answer::json(compute_onboarding_decision(app));
}

// The state is saved before any window is touched. If the main window is then missing or cannot be
// shown, the command fails, but the setup stays recorded as finished.
commands::CommandResult complete_onboarding_and_open_main(commands::AppHandle& app,
                                                          const CompleteOnboardingRequest& request) {
  OnboardingState state{.completed = true,
                        .completed_at = app.environment().now_utc_iso8601(),
                        .skipped_local_install = request.skipped_local_install};
  if (auto written = write_onboarding_state(app, state); !written) return std::unexpected(written.error());
  if (!app.has_window("main")) return std::unexpected(std::string("主窗口未声明 (期望 label = 'main')。"));
  // Comes before the onboarding window is hidden, so a failure here leaves that window as it was.
  // The focus, hide and event steps after it are best effort, and their results are dropped.
  if (auto shown = app.show_window("main"); !shown) return std::unexpected("无法显示主窗口: " + shown.error());
  (void)app.focus_window("main");
  if (app.has_window("onboarding")) (void)app.hide_window("onboarding");
  (void)app.emit(kOnboardingCompletedEvent, json::Value(nullptr));
  // Computed after the write, so it carries the new state. It can still say that onboarding is
  // needed, when the model is absent and the request did not skip the local install.
  return commands::Answer::json(compute_onboarding_decision(app));
}

// Only brings the window back: the stored state is not reset and the main window is not hidden.
commands::CommandResult reopen_onboarding_window(commands::AppHandle& app) {
  if (!app.has_window("onboarding")) return std::unexpected(std::string("onboarding 窗口未声明。"));
  if (auto shown = app.show_window("onboarding"); !shown) {
    return std::unexpected("无法显示 onboarding 窗口: " + shown.error());
  }
  (void)app.focus_window("onboarding");
  return commands::Answer::null();
}

void register_onboarding_commands(commands::CommandRegistry& registry) {
  // Static, so the handler can use it without a capture after this function has returned. The same
  // object declares the argument and reads it.
  static constexpr commands::RecordArg<CompleteOnboardingRequest> kRequest{"request"};
  registry.add({.name = "get_onboarding_decision",
                .mode = commands::RunMode::Task,
                .takes_app = true,
                .result = commands::returns<OnboardingDecision>(),
                .handler = [](const commands::CommandContext& ctx, const commands::CommandArgs&) {
                  return get_onboarding_decision(ctx.app());
                }});
  registry.add({.name = "complete_onboarding_and_open_main",
                .mode = commands::RunMode::Task,
                .takes_app = true,
                .args = {kRequest},
                .result = commands::returns<OnboardingDecision>(),
                .handler = [](const commands::CommandContext& ctx, const commands::CommandArgs& args) {
                  return complete_onboarding_and_open_main(ctx.app(), args[kRequest]);
                }});
  registry.add({.name = "reopen_onboarding_window",
                .mode = commands::RunMode::Task,
                .takes_app = true,
                .result = commands::returns_text("null"),
                .handler = [](const commands::CommandContext& ctx, const commands::CommandArgs&) {
                  return reopen_onboarding_window(ctx.app());
                }});
  // The null payload declared here has to match what the completion command emits.
  registry.add_event(
      {.name = kOnboardingCompletedEvent, .alias = "onboardingCompleted", .payload = commands::returns_text("null")});
}

}  // namespace velmora::app
