// pdf2zh_invoke.h: what the PDF run, the pre-parse and the engine call share when they drive the
// engine worker: the engine progress events, per-call scratch folders, the prepare-cache key of a
// page window and its persistent layout cache folder, the line sink, and the engine's language
// codes. Only the scratch counter lives longer than a call.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/app_handle.h"
#include "platform/environment.h"
#include "platform/json/value.h"
#include "pdf_pages/pdf_job_error.h"

namespace velmora::pdf_runs {

// Where one page window stands in its run.
struct EngineProgressWindow {
  std::uint32_t completed_before = 0;
  std::uint32_t page_count = 0;
  std::uint32_t total_pages_to_process = 0;
};

// "velmora-pdf2zh-progress"; a failed emission is dropped.
void emit_engine_progress(commands::AppHandle& app, std::string_view job_id, std::string_view phase,
                          std::optional<std::uint8_t> percent, std::string_view message,
                          const std::optional<EngineProgressWindow>& window, std::uint32_t pages_done,
                          std::optional<std::uint64_t> translated_chars = std::nullopt);
void emit_run_progress(commands::AppHandle& app, std::string_view job_id, std::string_view phase,
                       std::optional<std::uint8_t> percent, std::string_view message, std::uint32_t total_pages);
void emit_page_committed_progress(commands::AppHandle& app, std::string_view job_id, std::uint32_t total_pages,
                                  std::uint32_t completed_pages, std::uint32_t page_number,
                                  std::optional<std::uint64_t> translated_chars);

// A scratch folder that is removed with its contents when this is dropped (errors ignored).
class EngineScratchDir {
 public:
  EngineScratchDir(std::filesystem::path path, const platform::Environment& env) : path_(std::move(path)), env_(&env) {}
  EngineScratchDir(EngineScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})), env_(other.env_) {}
  EngineScratchDir& operator=(EngineScratchDir&&) = delete;
  EngineScratchDir(const EngineScratchDir&) = delete;
  ~EngineScratchDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  const platform::Environment* env_;  // removes the folder
};

// <local data>/pdf-engine-scratch/<pid>-<unix ms>-<counter>, unique between processes too.
[[nodiscard]] std::expected<EngineScratchDir, pdf_pages::PdfJobError> create_engine_scratch_dir(
    commands::AppHandle& app);

// At start: removes the scratch folders of processes that no longer run (a killed program's),
// never this process's or a live one's, and nothing but "<pid>-<ms>-<n>" folders. The number removed.
int sweep_dead_engine_scratch(const std::filesystem::path& local_data_dir, const platform::Environment& env);

// Compact JSON of the window, the languages as given and the source file's size, time and
// fingerprint: a changed source never matches an old cache.
[[nodiscard]] std::expected<std::string, pdf_pages::PdfJobError> build_prepare_cache_key(
    const std::filesystem::path& source_pdf, const std::optional<std::vector<std::uint32_t>>& pages,
    std::string_view source_lang, std::string_view target_lang);
// <job folder>/pdf-prepare-cache/v1/<sha-256 of the key>.
[[nodiscard]] std::expected<std::filesystem::path, pdf_pages::PdfJobError> pdf_prepare_cache_dir(
    const std::filesystem::path& source_pdf, std::string_view key);
// The fingerprint of the pdf_source.json beside the source; "" when unknown.
[[nodiscard]] std::string read_source_fingerprint(const std::filesystem::path& source_pdf);

// Keeps the 30 most recent worker lines, trimmed.
void push_recent_line(std::deque<std::string>& lines, std::string_view line);

// "zh-CN" and "zh-TW" are "zh" to the engine; everything else as it is.
[[nodiscard]] std::string engine_lang_code(std::string_view code);

// What a prepare job asks of the worker for one window (the worker layer adds `cmd` and `id`).
struct PrepareJobFields {
  std::string cache_key;
  std::string cache_owner_key;  // the job id
  std::filesystem::path source_pdf;
  std::string source_lang;  // as the run has it; sent as its engine code
  std::string target_lang;
  std::filesystem::path cache_dir;
  std::string fingerprint;
  std::filesystem::path output_dir;
  std::optional<std::vector<std::uint32_t>> pages;  // null when none
  std::filesystem::path tmp_dir;
};
[[nodiscard]] json::Value build_prepare_job(const PrepareJobFields& fields);

// A path as text, with what is not valid text replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace velmora::pdf_runs
