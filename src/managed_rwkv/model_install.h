// model_install.h: the installation proper of one profile: its runtime pack when incomplete,
// then its model (kept when present and valid, else imported from a local file or downloaded
// from the ranked sources with resume), checked by size and SHA-256, unpacked when it is a ZIP,
// and recorded in the model folder's manifest.json.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "managed_rwkv/install_options.h"
#include "managed_rwkv/install_registry.h"
#include "managed_rwkv/model_download.h"
#include "managed_rwkv/runtime_environment.h"
#include "managed_rwkv/runtime_paths.h"
#include "managed_rwkv/runtime_profile.h"
#include "platform/environment.h"
#include "platform/install_pipeline.h"

namespace velmora::commands {
class AppHandle;
}

namespace velmora::managed_rwkv {

struct InstallRun {
  commands::AppHandle& app;
  InstallRegistry& registry;
  const ManagedRwkvRuntimeProfile& profile;
  const ManagedRwkvPaths& paths;
  const InstallOptions& options;
  const ResolvedModel& model;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::optional<std::string> proxy;
  DownloadTimeouts timeouts{};
};

// Ends with the result, or the error text of the step that ended it (see ModelInstall).
[[nodiscard]] std::expected<ManagedRwkvInstallResult, std::string> run_managed_rwkv_install(const InstallRun& run);

// Why a model installation stopped: cancelled, or failed with the step's text.
struct ModelInstallStop {
  bool cancelled = false;
  std::string error;
};

// One installation proper, resolved once from its InstallRun: the runtime pack, then the model
// through the install pipeline (the ranked sources, the download or import into the .part file,
// the digest and the final name, the unpack of a ZIP model, the record). Each stage says what it
// writes and hands on what the next one needs; a model in place that passes its test ends the
// run complete at the sources. The first stage that cannot go on ends the run through end(),
// which publishes the end once (cancelled, or failed with the step's text) and is never carried
// on past. A present model that fails its test and an unreadable .part file are not ends: they
// are published as setbacks, the phase still in progress, and the download follows. One object,
// one call to run().
class ModelInstall : private install_io::InstallPipeline<ModelInstallStop> {
 public:
  explicit ModelInstall(const InstallRun& run);
  ModelInstall(const ModelInstall&) = delete;
  ModelInstall& operator=(const ModelInstall&) = delete;

  std::expected<ManagedRwkvInstallResult, std::string> run();

 private:
  using Stop = ModelInstallStop;
  template <class T>
  using Outcome = std::expected<T, Stop>;

  // The model in place kept when it passes its test (the run ends complete); otherwise the
  // download prepared and, unless a local file is imported, the sources ranked.
  Step sources() override;
  // The .part file from the local file or the first ranked source that delivers.
  Step fetch() override;
  // Renames the .part file to the model file, or to the .part.broken file on a digest mismatch.
  Step verify() override;
  // The unpacked model folder of a ZIP model, through its staging sibling; deletes the archive.
  Step unpack() override;
  // manifest.json, then the "done" progress.
  Step record() override;

  // The runtime folder, through the runtime pack step, when the pack is incomplete.
  Outcome<void> install_runtime_pack();
  // manifest.json when the model in place is kept; a model that fails its test becomes the
  // .part.broken file.
  Outcome<std::optional<ManagedRwkvInstallResult>> keep_present_model();
  // Deletes the .part.broken file; reads an interrupted .part file into the digest.
  void prepare_download();
  // The .part file from the file the person picked; its display text is the source.
  Outcome<std::string> import_local_file();
  // The .part file from the first ranked source that delivers; its shown address, or none when
  // the profile lists no sources.
  Outcome<std::optional<std::string>> download_from_sources();
  Outcome<ManagedRwkvInstallResult> write_record(const std::string& source, bool installed, std::string message);

  void set(const std::function<void(ManagedRwkvInstallProgress&)>& change) const;
  // Published as the message and last error while the phase stays in progress; the run goes on.
  void setback(const std::string& message) const;
  Stop cancelled() const { return Stop{true, {}}; }
  static Stop failed(std::string error) { return Stop{false, std::move(error)}; }
  // The one end of a run that does not succeed.
  std::unexpected<std::string> end(Stop stop) const;

  const InstallRun& run_;
  const ManagedRwkvPaths& paths_;
  const ResolvedModel& model_;
  const std::atomic<bool>& cancel_;
  const std::filesystem::path part_;
  const std::filesystem::path broken_;
  ModelDownloadContext download_;
  std::vector<std::string> ranked_;
  std::optional<std::string> delivered_;
  std::optional<ManagedRwkvInstallResult> result_;
};

// Writes the model record directly over manifest.json; its path, or the error text.
[[nodiscard]] std::expected<std::string, std::string> write_model_manifest(const ManagedRwkvPaths& paths,
                                                                           const ManagedRwkvRuntimeProfile& profile,
                                                                           const ResolvedModel& model,
                                                                           const std::string& source,
                                                                           const platform::Environment& env);

}  // namespace velmora::managed_rwkv
