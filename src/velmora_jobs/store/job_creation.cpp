#include "velmora_jobs/store/job_creation.h"

#include <functional>
#include <iterator>

#include "platform/parallel.h"
#include "platform/try.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/job_staging.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> write_source_cache(const fs::path& job_dir, std::span<const SourceCacheEntry> sources,
                                                    const StoreEnvironment& env) {
  std::error_code ec;
  for (const SourceCacheEntry& entry : sources) {
    auto relative = safe_relative_path(entry.name);
    if (!relative) return std::unexpected(std::move(relative).error());
    fs::path target = sources.size() == 1 ? job_dir / *relative : job_dir / kSourcesDirName / *relative;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("无法创建源文件缓存目录: " + ec.message());
    // Replaced through a temporary file too: a rewrite of an existing job (text editing) must
    // never leave half a source behind.
    auto written = replace_file_contents(target, entry.content, env.env());
    if (!written) return std::unexpected("无法写入源文件缓存: " + written.error().cause);
  }
  return {};
}

// `side_by_side` for a folder nobody sees yet (a new job's staging folder, dropped whole on any
// failure): its files are written at the same time, each waiting on its own flush to disk, and
// the first failure in the usual order is the answer. An existing job's files are rewritten one
// after another, stopping at the first failure.
std::expected<void, std::string> write_job_files(const fs::path& job_dir, const VelmoraJobBundle& bundle,
                                                 std::span<const SourceCacheEntry> sources, const StoreEnvironment& env,
                                                 bool side_by_side) {
  std::error_code ec;
  fs::create_directories(job_dir / kExportsDirName, ec);
  if (ec) return std::unexpected("无法创建项目目录: " + ec.message());

  const std::function<std::expected<void, std::string>()> steps[] = {
      [&] { return write_source_cache(job_dir, sources, env); },
      [&] { return write_document_json(job_dir / kDocumentFileName, bundle.document, env); },
      [&] { return write_segments_json(job_dir / kSegmentsFileName, bundle.segments, env); },
      [&]() -> std::expected<void, std::string> {
        if (auto r = write_revisions_json(job_dir / kRevisionsFileName, bundle.translation_revisions, env.env()); !r)
          return r;
        return write_translation_files(job_dir, bundle.translation_files, env);
      }};
  constexpr std::size_t kSteps = std::size(steps);
  if (!side_by_side) {
    for (const auto& step : steps) {
      if (auto r = step(); !r) return r;
    }
    return {};
  }
  std::expected<void, std::string> outcomes[kSteps];
  platform::run_in_parallel(kSteps, {.max_threads = kSteps}, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) outcomes[i] = steps[i]();
  });
  for (auto& outcome : outcomes) {
    if (!outcome) return std::move(outcome);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_new_job(const fs::path& jobs_dir, const VelmoraJobBundle& bundle,
                                               std::span<const SourceCacheEntry> sources, const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(fs::path job_dir, resolve_job_dir(jobs_dir, bundle.job.id));
  // A new job is built under a staging name and renamed into place before its summary is saved.
  return build_job_folder(
      jobs_dir, job_dir, bundle.job,
      [&](const fs::path& folder) { return write_job_files(folder, bundle, sources, env, folder != job_dir); }, env);
}

std::expected<void, std::string> create_text_job(const fs::path& jobs_dir, const VelmoraJobBundle& bundle,
                                                 std::string_view source_text, const StoreEnvironment& env) {
  SourceCacheEntry entry{bundle.document.format == "markdown" ? "source.md" : "source.txt", std::string(source_text)};
  return write_new_job(jobs_dir, bundle, std::span<const SourceCacheEntry>(&entry, 1), env);
}

std::vector<VelmoraSourceFile> default_source_files(const VelmoraDocument& document) {
  if (!document.files.empty()) return document.files;
  return {default_source_file(document)};
}

void ensure_default_source_file(VelmoraDocument& document) {
  if (document.files.empty()) document.files.push_back(default_source_file(document));
}

json::StringList collect_block_ids(std::span<const VelmoraBlock> blocks) {
  // Straight into the list's shared bytes: no string a block on the way.
  json::StringList ids;
  if (blocks.empty()) return ids;
  std::size_t bytes = 0;
  for (const VelmoraBlock& b : blocks) bytes += b.id.size();
  ids.push_back(blocks.front().id);
  ids.reserve(blocks.size() - 1, bytes - blocks.front().id.size());
  for (const VelmoraBlock& b : blocks.subspan(1)) ids.push_back(b.id);
  return ids;
}

}  // namespace velmora::jobs
