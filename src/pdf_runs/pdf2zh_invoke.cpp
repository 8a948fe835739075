/*
 * Prepares what a PDF engine call needs before the worker runs: progress events, a scratch folder
 * for the call, the key and folder of the prepare cache, and the job as JSON. The cache path
 * starts at build_prepare_cache_key, whose text pdf_prepare_cache_dir hashes into a folder name;
 * both then go to build_prepare_job through its fields. Scratch folders are named by process, time
 * and counter, and sweep_dead_engine_scratch parses those same names to remove what dead processes
 * left, so the two must change together. The scratch counter is the one piece of state shared
 * between calls.
 */
#include "pdf_runs/pdf2zh_invoke.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "platform/json/record.h"
#include "platform/json/value.h"
#include "platform/path_containment.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/unicode.h"
#include "pdf_pages/progress.h"
#include "pdf_pages/source_state.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_runs {
namespace {

// Shared by the whole process and atomic, so two calls in the same millisecond, even on different
// threads, still get different folder names.
std::atomic<std::uint64_t> g_scratch_counter{0};

// The prepare cache's key: its text names the cache folder (by digest), so its keys stay in byte
// order and its number forms as they are.
struct PrepareCacheKey {
  std::optional<std::vector<std::uint32_t>> pages;
  // build_prepare_cache_key leaves this at its default, so raising the number here changes the key
  // text and digest of every document, and folders made under the old number are no longer looked
  // up.
  std::uint32_t schema_version = 1;
  std::uint64_t source_bytes = 0;
  std::string source_fingerprint;
  std::string source_lang;
  std::uint64_t source_modified_ns = 0;
  std::string source_path;
  std::string target_lang;
  std::uint32_t thread = 1;
};

// Sent nested under "options". build_prepare_job fills the three persistent fields and leaves
// cleanup_scratch_dir at its default of true.
struct PrepareJobOptions {
  bool cleanup_scratch_dir = true;
  std::string persistent_layout_cache_dir;
  std::string persistent_layout_cache_key;
  std::string persistent_source_fingerprint;
};

// The engine's prepare job, as the worker hands it on.
struct PrepareJob {
  std::string cache_key;
  std::string cache_owner_key;
  std::string file;
  std::string lang_in;
  std::string lang_out;
  PrepareJobOptions options;
  std::string output_dir;
  std::optional<std::vector<std::uint32_t>> pages;
  std::uint32_t thread = 1;
  std::string tmp_dir;
};

// Whether the event was delivered is ignored: progress is only shown, and a failed emit must not
// stop a run.
void emit_progress(commands::AppHandle& app, const pdf_pages::Pdf2zhProgress& progress) {
  (void)app.emit_json(pdf_pages::kPdf2zhProgressEvent, pdf_pages::serialize_pdf2zh_progress_text(progress));
}

}  // namespace
}  // namespace velmora::pdf_runs

// The specialization has to stand in a namespace enclosing velmora::json, hence the break in
// pdf_runs, and before the first use of the record further down.
template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::PrepareCacheKey> {
  using T = velmora::pdf_runs::PrepareCacheKey;
  static constexpr std::string_view name = "PrepareCacheKey";
  // Renaming, adding or reordering a field changes the key's text, and with it the digest that
  // names the cache folder, so existing caches would be missed.
  static constexpr auto fields = std::make_tuple(
      optional("pages", &T::pages), required("schemaVersion", &T::schema_version),
      required("sourceBytes", &T::source_bytes), required("sourceFingerprint", &T::source_fingerprint),
      required("sourceLang", &T::source_lang), required("sourceModifiedNs", &T::source_modified_ns),
      required("sourcePath", &T::source_path), required("targetLang", &T::target_lang), required("thread", &T::thread));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::PrepareJobOptions> {
  using T = velmora::pdf_runs::PrepareJobOptions;
  static constexpr std::string_view name = "PrepareJobOptions";
  static constexpr auto fields =
      std::make_tuple(required("cleanupScratchDir", &T::cleanup_scratch_dir),
                      required("persistentLayoutCacheDir", &T::persistent_layout_cache_dir),
                      required("persistentLayoutCacheKey", &T::persistent_layout_cache_key),
                      required("persistentSourceFingerprint", &T::persistent_source_fingerprint));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::PrepareJob> {
  using T = velmora::pdf_runs::PrepareJob;
  static constexpr std::string_view name = "PrepareJob";
  static constexpr auto fields =
      std::make_tuple(required("cacheKey", &T::cache_key), required("cacheOwnerKey", &T::cache_owner_key),
                      required("file", &T::file), required("langIn", &T::lang_in), required("langOut", &T::lang_out),
                      required("options", &T::options), required("outputDir", &T::output_dir),
                      optional("pages", &T::pages), required("thread", &T::thread), required("tmpDir", &T::tmp_dir));
};

namespace velmora::pdf_runs {

// Without a window the event carries no page numbers. With one, the current page counts across the
// whole run: the pages completed before this window plus the page now being worked on.
void emit_engine_progress(commands::AppHandle& app, std::string_view job_id, std::string_view phase,
                          std::optional<std::uint8_t> percent, std::string_view message,
                          const std::optional<EngineProgressWindow>& window, std::uint32_t pages_done,
                          std::optional<std::uint64_t> translated_chars) {
  pdf_pages::Pdf2zhProgress p{std::string(job_id), std::string(phase), percent, std::string(message), {}, {}, {},
                              translated_chars};
  if (window) {
    const std::uint32_t span = std::max<std::uint32_t>(window->page_count, 1);
    // The page in progress is one past those done, capped at the window's last. With 10 pages
    // completed before and a window of 4, 2 pages done gives 13; 4 done gives 14 and not 15.
    p.current_page = window->completed_before + std::min(span, pages_done + 1);
    p.total_pages = window->total_pages_to_process;
  }
  emit_progress(app, p);
}

// A total of 0 means the count is not known: the page and character counts then stay unset instead
// of showing zero.
void emit_run_progress(commands::AppHandle& app, std::string_view job_id, std::string_view phase,
                       std::optional<std::uint8_t> percent, std::string_view message, std::uint32_t total_pages) {
  pdf_pages::Pdf2zhProgress p{std::string(job_id), std::string(phase), percent, std::string(message), {}, {}, {}, {}};
  if (total_pages > 0) {
    p.total_pages = total_pages;
    p.completed_pages = 0;
    p.translated_chars = 0;
  }
  emit_progress(app, p);
}

void emit_page_committed_progress(commands::AppHandle& app, std::string_view job_id, std::uint32_t total_pages,
                                  std::uint32_t completed_pages, std::uint32_t page_number,
                                  std::optional<std::uint64_t> translated_chars) {
  // The percent stays unset, and the completed count is capped at the total, so 5 commits out of 4
  // are reported as 4.
  pdf_pages::Pdf2zhProgress p{std::string(job_id),
                              "translate",
                              std::nullopt,
                              fmt::format("page {} committed", page_number),
                              {},
                              {},
                              std::min(completed_pages, total_pages),
                              translated_chars};
  if (total_pages > 0) p.total_pages = total_pages;
  emit_progress(app, p);
}

// A failed removal is ignored, as a destructor has no way to report it; the folder's name still
// lets a later sweep find it once this process is gone.
EngineScratchDir::~EngineScratchDir() {
  if (path_.empty()) return;
  (void)env_->remove_all(path_);
}

std::expected<EngineScratchDir, pdf_pages::PdfJobError> create_engine_scratch_dir(commands::AppHandle& app) {
  auto local = app.app_local_data_dir();
  if (!local)
    return std::unexpected(pdf_pages::PdfJobError::read_failed("无法定位 PDF engine 临时目录: " + local.error()));
  const std::filesystem::path root = *local / "pdf-engine-scratch";
  // The engine writes into the scratch folder, and it is removed afterwards: a link planted in its
  // place would lead both outside the data folder.
  if (auto link = paths::first_link_below(*local, root)) {
    return std::unexpected(
        pdf_pages::PdfJobError::read_failed("无法创建 PDF engine 临时目录: " + jobs::link_in_the_way_message(*link)));
  }
  std::error_code ec;
  // Runs after the link check because it would follow an existing link to a folder without
  // complaint. An already existing root is no error.
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(pdf_pages::PdfJobError::read_failed("无法创建 PDF engine 临时目录: " + ec.message()));
  const long pid = static_cast<long>(::getpid());
  const std::uint64_t ms = app.environment().unix_ms_now();
  // Each attempt takes a new counter value while pid and time stay the same, so a clash with a
  // leftover folder moves on to the next name, as from 4321-1700000000000-0 to
  // 4321-1700000000000-1.
  for (int attempt = 0; attempt < 32; ++attempt) {
    const std::uint64_t n = g_scratch_counter.fetch_add(1);
    std::filesystem::path dir = root / fmt::format("{}-{}-{}", pid, ms, n);
    // create_directory returns true only when this call made the folder, so an existing one is
    // never adopted, and later deleted, as if it were ours.
    if (std::filesystem::create_directory(dir, ec)) return EngineScratchDir(std::move(dir), app.environment());
    if (!ec) continue;  // it already existed
    return std::unexpected(pdf_pages::PdfJobError::read_failed("无法创建 PDF engine 临时目录: " + ec.message()));
  }
  return std::unexpected(pdf_pages::PdfJobError::read_failed(
      "无法创建 PDF engine 临时目录: could not allocate a unique PDF engine scratch directory"));
}

// Removes the scratch folders of processes that have ended and returns how many. Entries whose
// names are not three runs of digits joined by dashes are left alone.
int sweep_dead_engine_scratch(const std::filesystem::path& local_data_dir, const platform::Environment& env) {
  namespace fs = std::filesystem;
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  int removed = 0;
  std::error_code ec;
  // Not through a link: what it leads to is no scratch of ours.
  if (paths::first_link_below(local_data_dir, local_data_dir / "pdf-engine-scratch")) return 0;
  // A missing scratch root sets ec and the loop does not start; an error while stepping ends the
  // sweep with the count so far.
  for (fs::directory_iterator it(local_data_dir / "pdf-engine-scratch", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::size_t first = name.find('-');
    const std::size_t last = name.rfind('-');
    if (first == std::string::npos || first == last) continue;
    const std::string_view view(name);
    // In 4321-1700000000000-7 the dashes are at 4 and 18, giving the three parts. A further dash
    // would fall in the middle part and fail the digit test. At most nine pid digits are accepted,
    // so stol cannot throw and 999999999 still fits a 32-bit pid_t.
    if (!digits(view.substr(0, first)) || !digits(view.substr(first + 1, last - first - 1)) ||
        !digits(view.substr(last + 1)) || first > 9) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name.substr(0, first)));
    std::error_code e;
    // symlink_status looks at the entry itself, so a link to a folder does not count as a folder
    // and is skipped.
    if (!fs::is_directory(it->symlink_status(e)) || process::may_still_run(pid)) continue;
    if (!env.remove_all(it->path())) ++removed;
  }
  return removed;
}

std::string path_text(const std::filesystem::path& path) { return unicode::lossy_utf8(path.native()); }

// Missing or unreadable metadata gives an empty text, not an error; the cache key then still tells
// sources apart by path, size and modification time.
std::string read_source_fingerprint(const std::filesystem::path& source_pdf) {
  if (!source_pdf.has_parent_path()) return "";
  auto metadata = pdf_pages::load_pdf_source_metadata(source_pdf.parent_path());
  if (!metadata || !*metadata) return "";
  return (*metadata)->source_fingerprint;
}

// Identifies the source by its metadata without reading its content. A change of size, time, path,
// pages or language gives another key, and so another cache folder. The languages go in as passed,
// not shortened by engine_lang_code.
std::expected<std::string, pdf_pages::PdfJobError> build_prepare_cache_key(
    const std::filesystem::path& source_pdf, const std::optional<std::vector<std::uint32_t>>& pages,
    std::string_view source_lang, std::string_view target_lang) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(source_pdf, ec);
  if (ec) return std::unexpected(pdf_pages::PdfJobError::read_failed("无法读取 PDF 源文件元数据: " + ec.message()));
  const auto modified = std::filesystem::last_write_time(source_pdf, ec);
  if (ec) return std::unexpected(pdf_pages::PdfJobError::read_failed("无法读取 PDF 源文件元数据: " + ec.message()));
  // The file clock's epoch is up to the implementation, so the time is converted to system time
  // first. A time before 1970 is negative and is stored as 0, since the unsigned cast would turn
  // it into a huge number.
  const auto since_epoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return json::write_text(
      PrepareCacheKey{
          .pages = pages,
          .source_bytes = static_cast<std::uint64_t>(size),
          .source_fingerprint = read_source_fingerprint(source_pdf),
          .source_lang = std::string(source_lang),
          .source_modified_ns = ns > 0 ? static_cast<std::uint64_t>(ns) : std::uint64_t{0},
          .source_path = path_text(source_pdf),
          .target_lang = std::string(target_lang),
      },
      json::Style::Compact);
}

std::expected<std::filesystem::path, pdf_pages::PdfJobError> pdf_prepare_cache_dir(
    const std::filesystem::path& source_pdf, std::string_view key) {
  if (!source_pdf.has_parent_path()) {
    return std::unexpected(pdf_pages::PdfJobError::read_failed("无法定位 PDF 项目目录，不能创建预解析缓存。"));
  }
  // The digest gives a name of fixed length without slashes, whereas the key is JSON text that
  // contains a path. Nothing is created here.
  std::filesystem::path dir = source_pdf.parent_path() / "pdf-prepare-cache" / "v1" / sha256::hex_digest(key);
  // The engine creates and fills the folder, following links: none may stand along it, the job
  // folder included.
  if (auto link = paths::first_link_below(source_pdf.parent_path().parent_path(), dir)) {
    return std::unexpected(pdf_pages::PdfJobError::read_failed(jobs::link_in_the_way_message(*link)));
  }
  return dir;
}

// Keeps the newest 30 lines, dropping the oldest before adding. It takes no lock, so a deque
// shared between threads must be locked by the caller.
void push_recent_line(std::deque<std::string>& lines, std::string_view line) {
  while (lines.size() >= 30) lines.pop_front();
  lines.emplace_back(unicode::trim(line));
}

// The cache key is sent twice, as the job's own key and as the layout cache's. The thread count
// keeps its default of 1, the same value the cache key records.
json::Value build_prepare_job(const PrepareJobFields& f) {
  return json::to_value(PrepareJob{
      .cache_key = f.cache_key,
      .cache_owner_key = f.cache_owner_key,
      .file = path_text(f.source_pdf),
      .lang_in = engine_lang_code(f.source_lang),
      .lang_out = engine_lang_code(f.target_lang),
      .options = {.persistent_layout_cache_dir = path_text(f.cache_dir),
                  .persistent_layout_cache_key = f.cache_key,
                  .persistent_source_fingerprint = f.fingerprint},
      .output_dir = path_text(f.output_dir),
      .pages = f.pages,
      .tmp_dir = path_text(f.tmp_dir),
  });
}

// Both Chinese variants become "zh", so the engine job does not tell them apart; any other code
// passes through unchanged.
std::string engine_lang_code(std::string_view code) {
  if (code == "zh-CN" || code == "zh-TW") return "zh";
  return std::string(code);
}

}  // namespace velmora::pdf_runs
