// local_data_reset.h: the command that clears what the application keeps on this machine.
//
// It first stops or cancels whatever could write into the cleared places (engine worker stop
// flag, both installations, the PDF run, the worker, the managed runtime), then deletes the
// jobs folder, the runtime folder, the engine pack folder and the onboarding state, in that
// order. The first failed deletion ends it; what was deleted stays deleted. A symbolic link is
// removed as the link: the reset never follows it into its target.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/command.h"
#include "velmora_jobs/store/store_environment.h"
#include "platform/environment.h"
#include "platform/json/record.h"

namespace velmora::managed_rwkv {
class ManagedRwkvRuntimeRegistry;
class InstallRegistry;
}  // namespace velmora::managed_rwkv
namespace velmora::managed_pdf2zh {
class Pdf2zhInstallRegistry;
}
namespace velmora::pdf_pages {
class PdfTranslationCancelState;
}

namespace velmora::app {

struct LocalDataResetItem {
  std::string label;
  std::string path;
  bool deleted = false;
};

struct LocalDataResetReport {
  std::vector<LocalDataResetItem> items;
  bool stopped_runtime = false;
  bool cancelled_rwkv_install = false;
  bool cancelled_pdf2zh_install = false;
  bool cancelled_pdf_translation = true;
  std::optional<std::string> runtime_stop_error;
};

// Deletes the four entries under the two folders, in order; the items, or the first error:
// "目标不是目录，未删除: " + path, or "无法删除 " + path + ": " + the system error. The aside
// name takes `env`'s clock, and folders are removed through it.
std::expected<std::vector<LocalDataResetItem>, std::string> delete_local_data_entries(
    const std::filesystem::path& app_data_dir, const std::filesystem::path& app_local_data_dir,
    const jobs::StoreEnvironment& env);

// A folder entry is renamed to ".<entry>.deleting-<millis>" beside it before it is removed.
std::string reset_aside_name(std::string_view entry, std::uint64_t millis);
// At start: removes what a killed reset left under such names in `folder`. The number removed.
int remove_reset_leftovers(const std::filesystem::path& folder, const platform::Environment& env);

// The states the reset takes, as its row declares them.
struct LocalDataResetStates {
  managed_rwkv::ManagedRwkvRuntimeRegistry& rwkv_registry;
  managed_rwkv::InstallRegistry& rwkv_install_registry;
  managed_pdf2zh::Pdf2zhInstallRegistry& pdf2zh_install_registry;
  pdf_pages::PdfTranslationCancelState& pdf_translation_cancel_state;
};
// The same, from every state of the application (tests and tools).
LocalDataResetStates local_data_reset_states(const commands::StateStore& states);

// The command `clear_velmora_local_data`. The engine worker, which its row does not take, is
// stopped through the application handle, as its own restarts look it up.
commands::CommandResult clear_velmora_local_data(commands::AppHandle& app, const LocalDataResetStates& states);

void register_local_data_reset_commands(commands::CommandRegistry& registry);

}  // namespace velmora::app

template <>
struct velmora::json::RecordTraits<velmora::app::LocalDataResetItem> {
  using T = velmora::app::LocalDataResetItem;
  static constexpr std::string_view name = "LocalDataResetItem";
  static constexpr auto fields =
      std::make_tuple(required("label", &T::label), required("path", &T::path), required("deleted", &T::deleted));
};

template <>
struct velmora::json::RecordTraits<velmora::app::LocalDataResetReport> {
  using T = velmora::app::LocalDataResetReport;
  static constexpr std::string_view name = "LocalDataResetReport";
  static constexpr auto fields =
      std::make_tuple(required("items", &T::items), required("stoppedRuntime", &T::stopped_runtime),
                      required("cancelledRwkvInstall", &T::cancelled_rwkv_install),
                      required("cancelledPdf2zhInstall", &T::cancelled_pdf2zh_install),
                      required("cancelledPdfTranslation", &T::cancelled_pdf_translation),
                      optional("runtimeStopError", &T::runtime_stop_error));
};
