/*
 * Deletes the stored data of the application from a fixed table of entries, after stopping the
 * work that could still write into it. The command sends out stop and cancel requests, waits for
 * the job runs and compressions to end, and only then walks the table. A folder is renamed to a
 * hidden sibling before its content is removed, and a separate sweep finds such siblings again by
 * the same name pattern. Both sides build that pattern from one helper and the same table, so they
 * must change together.
 */
#include "app/local_data_reset.h"

#include <array>
#include <optional>
#include <string_view>
#include <system_error>

#include "commands/app_handle.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/worker_state.h"
#include "managed_rwkv/install_registry.h"
#include "velmora_jobs/store/app_store.h"
#include "velmora_jobs/store/index_writes.h"
#include "velmora_jobs/store/job_work.h"
#include "managed_rwkv/runtime_registry.h"
#include "pdf_pages/cancel_state.h"
#include "pdf_pages/page_artifact_compression.h"
#include "platform/replace_file.h"
#include "platform/unicode.h"

namespace velmora::app {
namespace fs = std::filesystem;
namespace {

// Chooses which of the two directories given to delete_local_data_entries holds the entry.
enum class Folder { Data, LocalData };

struct Entry {
  std::string_view label;
  Folder folder;
  std::string_view name;
};

// The order here is the order of deletion and of the reported items. The sweep matches leftovers
// against these names too, so after renaming an entry, folders set aside under its former name are
// no longer recognised.
constexpr std::array<Entry, 4> kEntries{{
    {"任务历史与缓存", Folder::Data, "jobs"},
    {"本地模型", Folder::LocalData, "managed-rwkv"},
    {"PDF 处理组件", Folder::LocalData, "pdf2zh-sidecar"},
    {"初始设置状态", Folder::LocalData, "onboarding.json"},
}};

// For "jobs" this gives ".jobs.deleting-", to which the clock value is appended.
std::string aside_prefix(std::string_view entry) { return "." + std::string(entry) + ".deleting-"; }

}  // namespace

// With "jobs" and 1700 the result is ".jobs.deleting-1700". The tail is digits only because millis
// is unsigned, and the sweep relies on that.
std::string reset_aside_name(std::string_view entry, std::uint64_t millis) {
  return aside_prefix(entry) + std::to_string(millis);
}

// Looks at the direct children of the folder only. A folder that cannot be opened sets ec before
// the first pass, so the answer is 0; an error while advancing ends the sweep with the count so
// far.
int remove_reset_leftovers(const fs::path& folder, const platform::Environment& env) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const Entry& entry : kEntries) {
      const std::string prefix = aside_prefix(entry.name);
      // The min keeps substr from throwing on a name shorter than the prefix. The cut goes by
      // length alone, so the test below must still compare the prefix itself.
      const std::string_view rest = std::string_view(name).substr(std::min(name.size(), prefix.size()));
      // ".jobs.deleting-1700" leaves "1700" and passes, while ".jobs.deleting-" and
      // ".jobs.deleting-17a" are kept. A user's file that merely resembles an aside name is thus
      // not removed.
      if (!name.starts_with(prefix) || rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) {
        continue;
      }
      // remove_all gives an error code, so false means success. A failed removal is not counted
      // and does not stop the sweep, which leaves it for a later call.
      if (!env.remove_all(it->path())) ++removed;
      break;
    }
  }
  return removed;
}

std::expected<std::vector<LocalDataResetItem>, std::string> delete_local_data_entries(
    const fs::path& app_data_dir, const fs::path& app_local_data_dir, const jobs::StoreEnvironment& store) {
  const platform::Environment& env = store.env();
  // A job list written behind its answer must not land in the emptied folder.
  jobs::flush_all_index_writes(store.tables);
  std::vector<LocalDataResetItem> items;
  for (const Entry& entry : kEntries) {
    fs::path path = (entry.folder == Folder::Data ? app_data_dir : app_local_data_dir) / std::string(entry.name);
    std::string path_text = unicode::lossy_utf8(path.native());
    std::error_code ec;
    // status follows links, so for a link this asks about its target. A missing entry is no
    // failure: it is listed with deleted false and the walk goes on.
    auto target = fs::status(path, ec);
    if (ec || !fs::exists(target)) {
      items.push_back({std::string(entry.label), path_text, false});
      continue;
    }
    // Asks about the entry itself this time. Without this second look a link to a folder would be
    // taken for a folder and go through the rename branch.
    auto own = fs::symlink_status(path, ec);
    if (ec) return std::unexpected("无法删除 " + path_text + ": " + ec.message());
    if (fs::is_symlink(own)) {
      // The link goes, its target stays untouched.
      fs::remove(path, ec);
    } else if (fs::is_regular_file(own)) {
      fs::remove(path, ec);
    } else if (fs::is_directory(own)) {
      // Moved aside under a hidden name first: a reset killed inside the removal leaves nothing
      // half removed under the entry's own name, and the next start removes the rest.
      fs::path aside = path.parent_path() / reset_aside_name(entry.name, env.unix_ms_now());
      // When the rename fails, the removal is skipped and the folder keeps its own name and
      // content.
      ec = files::rename_path(path, aside);
      if (!ec) ec = env.remove_all(aside);
    } else {
      // Reached by things such as sockets, pipes and devices, which are left in place.
      return std::unexpected("目标不是目录，未删除: " + path_text);
    }
    // One check for all three branches above, each of which leaves its outcome in ec.
    if (ec) return std::unexpected("无法删除 " + path_text + ": " + ec.message());
    items.push_back({std::string(entry.label), path_text, true});
  }
  return items;
}

// The struct holds references, so it must not be used after the states it was built from are gone.
LocalDataResetStates local_data_reset_states(const commands::StateStore& states) {
  return {.rwkv_registry = states.get(managed_rwkv::kRuntimeRegistryState),
          .rwkv_install_registry = states.get(managed_rwkv::kInstallRegistryState),
          .pdf2zh_install_registry = states.get(managed_pdf2zh::kPdf2zhInstallRegistryState),
          .pdf_translation_cancel_state = states.get(pdf_pages::kCancelState)};
}

// A runtime that fails to stop is only noted in the report and deletion still follows. A missing
// directory or a failed deletion instead ends the command with an error, and the report is not
// returned.
commands::CommandResult clear_velmora_local_data(commands::AppHandle& app, const LocalDataResetStates& states) {
  LocalDataResetReport report;
  if (auto worker = app.states().find(managed_pdf2zh::kWorkerState)) worker->stop_requested.exchange(true);
  report.cancelled_rwkv_install =
      managed_rwkv::request_managed_rwkv_install_cancel(states.rwkv_install_registry).cancelled;
  report.cancelled_pdf2zh_install =
      managed_pdf2zh::request_pdf2zh_install_cancel(states.pdf2zh_install_registry).cancelled;
  states.pdf_translation_cancel_state.cancel_active_run();
  report.cancelled_pdf_translation = true;
  // Every run that may still write into a job (text, chat or PDF) is ended, and waited for
  // below, before the jobs folder goes: a run stopping late would write its job back.
  std::optional<jobs::JobWorkStop> job_work;
  // Without a data directory there is no jobs path to build, so job_work stays empty and its wait
  // is skipped. The other stops still run, and the lookup further down turns a missing directory
  // into the error.
  if (auto data_dir = app.app_data_dir())
    job_work.emplace(jobs::JobWorkStop::for_all_jobs(app.states().get(jobs::kStoreTablesState), *data_dir / "jobs"));
  (void)managed_pdf2zh::stop_pdf2zh_worker(app);
  if (auto stopped = managed_rwkv::shutdown_managed_rwkv_runtime(states.rwkv_registry, app); stopped) {
    report.stopped_runtime = true;
  } else {
    report.runtime_stop_error = stopped.error();
  }
  if (job_work) (void)job_work->wait();
  // The stop above ended the recompressions too; their threads are joined here.
  pdf_pages::stop_page_compressions();

  // From here on an error comes after the stops have been carried out; they are not undone.
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected("无法读取 Velmora app data 目录: " + data_dir.error());
  auto local_dir = app.app_local_data_dir();
  if (!local_dir) return std::unexpected("无法读取 Velmora app local data 目录: " + local_dir.error());
  auto items = delete_local_data_entries(*data_dir, *local_dir, jobs::app_store(app));
  if (!items) return std::unexpected(items.error());
  report.items = std::move(*items);
  return commands::Answer::json(report);
}

// The handler fetches the same four states that the row lists, so a state added to the struct has
// to be added in both places.
void register_local_data_reset_commands(commands::CommandRegistry& registry) {
  registry.add({.name = "clear_velmora_local_data",
                .mode = commands::RunMode::Task,
                .takes_app = true,
                .states = {managed_rwkv::kRuntimeRegistryState.as("rwkvRegistry"),
                           managed_rwkv::kInstallRegistryState.as("rwkvInstallRegistry"),
                           managed_pdf2zh::kPdf2zhInstallRegistryState.as("pdf2zhInstallRegistry"),
                           pdf_pages::kCancelState.as("pdfTranslationCancelState")},
                .result = commands::returns<LocalDataResetReport>(),
                .handler = [](const commands::CommandContext& ctx, const commands::CommandArgs&) {
                  return clear_velmora_local_data(
                      ctx.app(), {.rwkv_registry = ctx.state(managed_rwkv::kRuntimeRegistryState),
                                  .rwkv_install_registry = ctx.state(managed_rwkv::kInstallRegistryState),
                                  .pdf2zh_install_registry = ctx.state(managed_pdf2zh::kPdf2zhInstallRegistryState),
                                  .pdf_translation_cancel_state = ctx.state(pdf_pages::kCancelState)});
                }});
}

}  // namespace velmora::app
