#include "pdf_pages/page_artifact_compression.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "commands/process_log.h"
#include "platform/json/reader.h"
#include "platform/mutex.h"
#include "platform/pdf_objects.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "platform/unicode.h"
#include "pdf_pages/diagnostics.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/page_artifacts.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/job_work.h"

namespace velmora::pdf_pages {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One interpreter serves a whole pass: it reads one page a line (the source's and the output's
// paths, each in hexadecimal, apart by a blank) and answers each on a line of its own, {"ok":
// true} or {"error": text}; it ends at the end of its input. Whatever PyMuPDF or MuPDF print
// goes to standard error, so the answers stay apart. PyMuPDF before 1.22 has neither
// subset_fonts(fallback=) nor save(use_objstms=): both raise TypeError there, and the older
// call is used.
constexpr std::string_view kScript = R"PY(import json, os, sys
import fitz


def draws_text(doc):
    page = doc[0]
    data = b"\n".join(doc.xref_stream(x) or b"" for x in page.get_contents())
    return b" Tf" in data and (b" TJ" in data or b" Tj" in data)


def compress(src, out):
    doc = fitz.open(src)
    if doc.page_count != 1:
        raise RuntimeError("expected one page, got %d" % doc.page_count)
    had_text = draws_text(doc)
    if hasattr(doc, "subset_fonts"):
        try:
            doc.subset_fonts(fallback=True)
        except TypeError:
            doc.subset_fonts()
    options = dict(garbage=4, deflate=True, deflate_images=True, deflate_fonts=True)
    try:
        doc.save(out, use_objstms=1, **options)
    except TypeError:
        doc.save(out, **options)
    doc.close()
    if not os.path.exists(out) or os.path.getsize(out) == 0:
        raise RuntimeError("compressed output was not written")
    check = fitz.open(out)
    if had_text and not draws_text(check):
        raise RuntimeError("compression removed translated text drawing operators")
    check.close()


channel = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)
for line in sys.stdin.buffer:
    try:
        src, out = (os.fsdecode(bytes.fromhex(part.decode())) for part in line.split())
        compress(src, out)
        answer = {"ok": True}
    except Exception as error:
        answer = {"error": str(error)}
    channel.write(json.dumps(answer) + "\n")
    channel.flush()
)PY";

// Process-wide and never destroyed: stop_page_compressions() ends the passes, and what they
// use here must outlive them.
struct Shared {
  platform::Mutex locator_mutex;
  PackInterpreterLocator locator GUARDED_BY(locator_mutex);
  platform::Mutex running_mutex;
  std::condition_variable running_changed;
  std::set<std::string, std::less<>> running GUARDED_BY(running_mutex);
  // The thread of each running pass, by key; a pass that ends moves its own to `ended`, which
  // the next start or stop joins (a thread cannot join itself).
  std::map<std::string, std::thread, std::less<>> threads GUARDED_BY(running_mutex);
  std::vector<std::thread> ended GUARDED_BY(running_mutex);
  // Set by stop_page_compressions() until it has joined every pass.
  std::atomic<bool> stopping{false};
};

// Process-wide: the jobs being recompressed are one set whichever app started them, as the
// passes' threads are joined by stop_page_compressions() at exit. Never destroyed: a pass may end
// while statics are torn down.
Shared& shared() {
  static Shared* instance = new Shared();
  return *instance;
}

bool claim_page_compression(const std::string& key) {
  platform::MutexLock guard(shared().running_mutex);
  return shared().running.insert(key).second;
}

void release_page_compression(const std::string& key) {
  {
    platform::MutexLock guard(shared().running_mutex);
    shared().running.erase(key);
    if (auto thread = shared().threads.find(key); thread != shared().threads.end()) {
      shared().ended.push_back(std::move(thread->second));
      shared().threads.erase(thread);
    }
  }
  shared().running_changed.notify_all();
}

// Joins the threads of passes that have ended; they take no lock after moving there.
void join_ended(std::vector<std::thread>& ended) {
  for (std::thread& thread : ended) thread.join();
  ended.clear();
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

bool rename_file(const fs::path& from, const fs::path& to) { return !files::rename_path(from, to); }

bool single_page(const fs::path& path) {
  auto count = count_artifact_pdf_pages(path);
  return count && *count == 1;
}

std::string trimmed_lossy(const std::string& bytes) { return std::string(unicode::trim(unicode::lossy_utf8(bytes))); }

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The pass's interpreter (kScript), started at the first page it is asked for and ended with the
// pass: its start and PyMuPDF's import are paid once a pass, not once a page.
class Compressor {
 public:
  Compressor(const fs::path& interpreter, const platform::Environment& env) : interpreter_(interpreter), env_(env) {}
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() { end(); }

  // Writes the recompression of `source` to `output`: none, or the failure's message.
  std::optional<std::string> compress(const fs::path& source, const fs::path& output) {
    if (!child_) {
      process::SpawnOptions options;
      options.program = interpreter_;
      options.args = {"-c", std::string(kScript)};
      options.unset_env = {"PYTHONHOME", "PYTHONPATH"};
      options.stdin_mode = options.stdout_mode = options.stderr_mode = process::Stdio::Pipe;
      auto started = env_.spawn(options);
      if (!started) return "无法启动 PyMuPDF 压缩器: " + started.error();
      child_ = std::move(*started);
      out_.clear();
      stderr_open_ = true;
    }
    err_.clear();
    const std::string request = hex(source.native()) + " " + hex(output.native()) + "\n";
    if (child_->write_stdin(request)) {
      if (auto line = read_line()) return answer_of(*line);
    }
    return failed("");
  }

  void end() {
    if (!child_) return;
    child_->close_stdin();
    // It ends at the end of its input; one that does not is not waited for long.
    if (auto ended = child_->wait_for(std::chrono::seconds(10)); !ended || !*ended) (void)child_->kill_and_wait();
    child_.reset();
  }

 private:
  static std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  }

  std::optional<std::string> answer_of(const std::string& line) {
    auto value = json::parse(line);
    if (value && value->is_object()) {
      const json::Value* ok = value->find("ok");
      if (ok && ok->is_bool() && ok->as_bool()) return std::nullopt;
      const json::Value* error = value->find("error");
      if (error && error->is_string()) {
        std::string text = trimmed_lossy(error->as_string());
        return "PyMuPDF 压缩失败: " + (text.empty() ? trimmed_lossy(err_) : text);
      }
    }
    // Not an answer: the interpreter is not the one the script runs in as it should.
    return failed(line);
  }

  // The interpreter is gone or beside itself: ended, and its standard error (else what it
  // printed) is the message, as for a process that exits with an error.
  std::string failed(const std::string& printed) {
    (void)child_->kill_and_wait();
    drain_stderr();
    std::string text = trimmed_lossy(err_);
    if (text.empty()) text = trimmed_lossy(printed + out_);
    if (text.empty() && child_->status()) text = child_->status()->text();
    child_.reset();
    out_.clear();
    return "PyMuPDF 压缩失败: " + text;
  }

  // The next line of standard output, standard error taken in meanwhile; none once it ends.
  std::optional<std::string> read_line() {
    char buffer[65536];
    while (true) {
      if (auto newline = out_.find('\n'); newline != std::string::npos) {
        std::string line = out_.substr(0, newline);
        out_.erase(0, newline + 1);
        return line;
      }
      pollfd fds[2] = {{child_->stdout_fd(), POLLIN, 0}, {stderr_open_ ? child_->stderr_fd() : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[1].revents != 0 && !take_stderr(buffer, sizeof buffer)) stderr_open_ = false;
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(child_->stdout_fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        out_.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }

  // Reads what standard error holds; false at its end.
  bool take_stderr(char* buffer, std::size_t size) {
    const ssize_t n = ::read(child_->stderr_fd(), buffer, size);
    if (n <= 0) return n < 0 && errno == EINTR;
    err_.append(buffer, static_cast<std::size_t>(n));
    // The end is what tells why it failed; MuPDF's warnings before it may be many.
    constexpr std::size_t kKept = 64 * 1024;
    if (err_.size() > kKept) err_.erase(0, err_.size() - kKept);
    return true;
  }

  // After the interpreter ended: what it wrote to standard error last (a child of its own still
  // holding the pipe is not waited for long).
  void drain_stderr() {
    if (!stderr_open_ || child_->stderr_fd() < 0) return;
    char buffer[65536];
    pollfd fd{child_->stderr_fd(), POLLIN, 0};
    while (::poll(&fd, 1, 200) > 0 && take_stderr(buffer, sizeof buffer)) {}
  }

  const fs::path interpreter_;
  const platform::Environment& env_;
  std::optional<process::Child> child_;
  std::string out_;  // standard output not yet taken as lines
  std::string err_;  // standard error since the page began
  bool stderr_open_ = true;
};

struct PageJob {
  const fs::path& job_dir;
  const fs::path& interpreter;
  std::string_view job_id;
  const LangKey& lang;
  std::uint32_t page_count;
  const std::optional<std::string>& run_id;
  const CompressionEnvironment& hooks;
  const platform::Environment& env;
  const jobs::StoreTables& tables;
  Compressor& compressor;
};

void append_event(const PageJob& job, std::string_view name, std::optional<std::uint32_t> page,
                  std::optional<std::uint64_t> duration, json::Object details) {
  PdfTimelineEvent event = new_pdf_timeline_event(job.job_id, "artifact-compression", name, job.env);
  event = with_timeline_target_lang(std::move(event), job.lang.lang());
  event.page_number = page;
  event.duration_ms = duration;
  event = with_timeline_details(std::move(event), json::Value(std::move(details)));
  append_pdf_timeline_event(job.job_dir, std::move(event));
}

struct CompressionPaths {
  fs::path artifact;
  fs::path temporary;
  fs::path backup;
};

// Under the page-state lock: the paths of the candidate's artefact while it is still current.
std::optional<CompressionPaths> compression_temp_paths(const PageJob& job, const CompressionCandidate& candidate) {
  auto lock = lock_page_state(job.tables, job.job_dir, job.lang);
  auto state = load_pdf_page_state(job.job_dir, job.page_count, job.lang, job.env);
  if (!state) return std::nullopt;
  const PdfPageTranslation* page = find_current_compression_page(state->pages, job.run_id, candidate);
  if (!page) return std::nullopt;
  auto artifact = resolve_record_path(job.job_dir, page->translated_pdf_path);
  if (!artifact || !is_existing_regular_file(*artifact)) return std::nullopt;
  std::string name = artifact->filename().string();
  if (name.empty() || !unicode::is_valid_utf8(name) || !artifact->has_parent_path()) return std::nullopt;
  const std::string stamp = job.env.unix_ms_text();
  return CompressionPaths{*artifact, artifact->parent_path() / ("." + name + "." + stamp + ".compressing.tmp.pdf"),
                          artifact->parent_path() / ("." + name + "." + stamp + ".precompress.bak")};
}

// Loads the state under its lock, applies `change` to the page while it is still current, and
// saves; nothing when it is not (or the load fails). A failed save is dropped.
template <class Change>
void update_if_current(const PageJob& job, const CompressionCandidate& candidate, Change&& change) {
  auto lock = lock_page_state(job.tables, job.job_dir, job.lang);
  auto state = load_pdf_page_state(job.job_dir, job.page_count, job.lang, job.env);
  if (!state) return;
  const PdfPageTranslation* current = find_current_compression_page(state->pages, job.run_id, candidate);
  if (!current) return;
  PdfPageTranslation* page = find_page(*state, current->page_number);
  change(*page);
  page->updated_at = job.env.unix_ms_text();
  // A lost save only leaves the record's compression fields behind its file, which is a whole
  // page either way; the next pass looks at the page again.
  (void)save_pdf_page_state(job.job_dir, job.lang, *state, job.env);
}

void record_compression_failure(const PageJob& job, const CompressionCandidate& candidate, const std::string& message) {
  update_if_current(job, candidate, [&](PdfPageTranslation& page) {
    page.artifact_compression = ArtifactCompression::Fast;
    page.artifact_compression_error = message;
  });
}

void mark_skipped(const PageJob& job, const CompressionCandidate& candidate, std::uint64_t original) {
  update_if_current(job, candidate, [&](PdfPageTranslation& page) {
    page.artifact_compression = ArtifactCompression::Skipped;
    page.artifact_bytes = original;
    page.artifact_compression_error.reset();
  });
}

void restore_backup_if_missing(const CompressionPaths& paths) {
  if (is_existing_regular_file(paths.artifact)) {
    remove_quietly(paths.backup);
  } else if (is_existing_regular_file(paths.backup)) {
    // Best effort: the caller reports the failure, and the next repair puts a backup left
    // beside a missing page back.
    (void)rename_file(paths.backup, paths.artifact);
  }
}

// One rename over the bad result: the page is never missing while it is put back.
void restore_original_artifact(const CompressionPaths& paths) {
  if (!is_existing_regular_file(paths.backup)) return;  // nothing to put back: keep what is there
  // Best effort: the caller records the failure, and the next repair settles a backup left over.
  (void)rename_file(paths.backup, paths.artifact);
}

enum class SwapResult { Done, NotCurrent, Failed };

// The artefact path names a whole translated page at every moment: the backup is a second
// name (a hard link) for the original, and the output then replaces the original in one
// rename. An export or a preview that picks its files without the page-state lock therefore
// never finds the page missing (and falls back to the source page); a process that dies in
// between leaves the backup beside the page, which the leftover clean-up deletes. The swap
// still holds the page-state lock, so runs and repair see it as one step.
SwapResult commit_compressed_artifact(const PageJob& job, const CompressionCandidate& candidate,
                                      const CompressionPaths& paths, std::string& message) {
  auto lock = lock_page_state(job.tables, job.job_dir, job.lang);
  remove_quietly(paths.backup);
  if (::link(paths.artifact.c_str(), paths.backup.c_str()) != 0) {
    // A file system without hard links gets a copy instead.
    const int link_error = errno;
    std::error_code ec;
    if (!fs::copy_file(paths.artifact, paths.backup, ec) || ec) {
      message = "无法备份原 PDF 页产物: " + jobs::os_error_text(ec ? ec.value() : link_error);
      remove_quietly(paths.backup);
      return SwapResult::Failed;
    }
  }
  if (job.hooks.on_swap) job.hooks.on_swap();
  auto state = load_pdf_page_state(job.job_dir, job.page_count, job.lang, job.env);
  if (!state || !find_current_compression_page(state->pages, job.run_id, candidate)) {
    restore_backup_if_missing(paths);
    return SwapResult::NotCurrent;
  }
  if (auto committed = files::commit_written_file(paths.temporary, paths.artifact); !committed) {
    message = "无法提交压缩后的 PDF 页产物: " + committed.error().cause;
    restore_backup_if_missing(paths);
    return SwapResult::Failed;
  }
  return SwapResult::Done;
}

CompressionOutcome compress_page_artifact(const PageJob& job, const CompressionCandidate& candidate) {
  const Clock::time_point started = Clock::now();
  auto paths = compression_temp_paths(job, candidate);
  if (!paths) return CompressionOutcome::Skipped;
  const std::uint64_t original = size_or_zero(paths->artifact);
  append_event(job, "page.started", candidate.page_number, std::nullopt, {{"originalBytes", original}});
  remove_quietly(paths->temporary);

  auto fail_with_event = [&](const std::string& message, std::optional<std::uint64_t> compressed) {
    record_compression_failure(job, candidate, message);
    json::Object details{{"error", message}, {"originalBytes", original}};
    if (compressed) details.emplace("compressedBytes", *compressed);
    append_event(job, "page.failed", candidate.page_number, elapsed_ms(started), std::move(details));
    return CompressionOutcome::Failed;
  };

  if (std::optional<std::string> failure = job.compressor.compress(paths->artifact, paths->temporary)) {
    remove_quietly(paths->temporary);
    return fail_with_event(*failure, std::nullopt);
  }
  if (!single_page(paths->temporary)) {
    record_compression_failure(job, candidate, "压缩后的 PDF 页无法通过单页校验。");
    remove_quietly(paths->temporary);
    return CompressionOutcome::Failed;
  }
  const std::uint64_t compressed = size_or_zero(paths->temporary);
  if (compressed + kCompressionMinimumSaving >= original) {
    remove_quietly(paths->temporary);
    mark_skipped(job, candidate, original);
    append_event(job, "page.skipped", candidate.page_number, elapsed_ms(started),
                 {{"reason", "not-smaller-enough"}, {"originalBytes", original}, {"compressedBytes", compressed}});
    return CompressionOutcome::Skipped;
  }
  if (!compression_temp_paths(job, candidate)) {
    remove_quietly(paths->temporary);
    return CompressionOutcome::Skipped;
  }
  std::string message;
  switch (commit_compressed_artifact(job, candidate, *paths, message)) {
    case SwapResult::NotCurrent: remove_quietly(paths->temporary); return CompressionOutcome::Skipped;
    case SwapResult::Failed: return fail_with_event(message, compressed);
    case SwapResult::Done: break;
  }
  if (!single_page(paths->artifact)) {
    {
      auto lock = lock_page_state(job.tables, job.job_dir, job.lang);
      restore_original_artifact(*paths);
    }
    record_compression_failure(job, candidate, "替换后的 PDF 页无法通过单页校验，已尝试恢复原文件。");
    return CompressionOutcome::Failed;
  }
  remove_quietly(paths->backup);
  std::error_code ec;
  std::uint64_t new_size = fs::file_size(paths->artifact, ec);
  if (ec) new_size = compressed;
  update_if_current(job, candidate, [&](PdfPageTranslation& page) {
    page.artifact_version = job.env.unix_ms_text();
    page.artifact_compression = ArtifactCompression::Compressed;
    page.artifact_bytes = new_size;
    page.artifact_compression_error.reset();
  });
  const std::uint64_t saved = original > new_size ? original - new_size : 0;
  append_event(job, "page.completed", candidate.page_number, elapsed_ms(started),
               {{"originalBytes", original}, {"compressedBytes", new_size}, {"savedBytes", saved}});
  return CompressionOutcome::Compressed;
}

struct SettledPage {
  CompressionCandidate candidate;
  std::uint64_t original = 0;
  std::uint64_t kept = 0;
  std::uint64_t took_ms = 0;  // its look
};

// The candidates whose files cannot get smaller by the minimum saving: what the rewrite keeps as
// it is (compressed streams, fonts it cannot subset) bounds what it can save. The others are
// left in `tried`, also those whose files cannot be read here (the rewrite says what is wrong).
std::vector<SettledPage> settled_pages(const PageJob& job, std::vector<CompressionCandidate>& tried) {
  std::vector<SettledPage> settled;
  std::vector<CompressionCandidate> left;
  for (CompressionCandidate& candidate : tried) {
    const Clock::time_point started = Clock::now();
    auto artifact = resolve_record_path(job.job_dir, candidate.translated_pdf_path);
    if (artifact && is_existing_regular_file(*artifact)) {
      const std::uint64_t original = size_or_zero(*artifact);
      auto kept = pdf_objects::settled_stream_bytes(*artifact);
      if (kept && *kept + kCompressionMinimumSaving >= original) {
        settled.push_back({std::move(candidate), original, *kept, elapsed_ms(started)});
        continue;
      }
    }
    left.push_back(std::move(candidate));
  }
  tried = std::move(left);
  return settled;
}

// Labels the settled pages that are still current "skipped", all in one save of the state (a
// save a page made the pass write the state once a page), and logs each.
void label_settled_pages(const PageJob& job, const std::vector<SettledPage>& settled) {
  if (settled.empty()) return;
  {
    auto lock = lock_page_state(job.tables, job.job_dir, job.lang);
    auto state = load_pdf_page_state(job.job_dir, job.page_count, job.lang, job.env);
    if (state) {
      bool changed = false;
      const std::string now = job.env.unix_ms_text();
      for (const SettledPage& page : settled) {
        const PdfPageTranslation* current = find_current_compression_page(state->pages, job.run_id, page.candidate);
        if (!current) continue;
        PdfPageTranslation* record = find_page(*state, current->page_number);
        record->artifact_compression = ArtifactCompression::Skipped;
        record->artifact_bytes = page.original;
        record->artifact_compression_error.reset();
        record->updated_at = now;
        changed = true;
      }
      // (A lost save leaves the pages candidates for the next pass.)
      if (changed) (void)save_pdf_page_state(job.job_dir, job.lang, *state, job.env);
    }
  }
  for (const SettledPage& page : settled) {
    append_event(job, "page.started", page.candidate.page_number, std::nullopt, {{"originalBytes", page.original}});
    append_event(job, "page.skipped", page.candidate.page_number, page.took_ms,
                 {{"reason", "no-saving-predicted"}, {"originalBytes", page.original}, {"keptBytes", page.kept}});
  }
}

std::optional<fs::path> locate_interpreter(const commands::AppHandle& app) {
  PackInterpreterLocator locator;
  {
    platform::MutexLock guard(shared().locator_mutex);
    locator = shared().locator;
  }
  if (!locator) return std::nullopt;
  return locator(app);
}

}  // namespace

void set_pack_interpreter_locator(PackInterpreterLocator locator) {
  platform::MutexLock guard(shared().locator_mutex);
  shared().locator = std::move(locator);
}

bool page_artifact_compression_enabled(const platform::Environment& env) {
  return env.flag(kCompressionSwitchVariable, /*otherwise=*/true);
}

std::vector<CompressionCandidate> compression_candidates(std::span<const PdfPageTranslation> pages,
                                                         const std::optional<std::string>& run_id) {
  std::vector<CompressionCandidate> out;
  for (const PdfPageTranslation& page : pages) {
    if (page.status != PageStatus::Translated || !page.translated_pdf_path) continue;
    if (page.artifact_compression == ArtifactCompression::Compressed ||
        page.artifact_compression == ArtifactCompression::Skipped)
      continue;
    // A page that failed once keeps its whole, uncompressed file; trying it again at every
    // start would rewrite its record each time. A new commit clears the failure.
    if (page.artifact_compression_error) continue;
    // No output can be smaller by the minimum saving than a file of at most that size: such a
    // page would only have its record and the timeline rewritten, at every start.
    if (page.artifact_bytes && *page.artifact_bytes <= kCompressionMinimumSaving) continue;
    if (run_id && page.last_run_id != *run_id) continue;
    out.push_back({page.page_number, *page.translated_pdf_path, page.artifact_version, page.last_run_id});
  }
  return out;
}

const PdfPageTranslation* find_current_compression_page(std::span<const PdfPageTranslation> pages,
                                                        const std::optional<std::string>& run_id,
                                                        const CompressionCandidate& candidate) {
  const PdfPageTranslation* page = nullptr;
  for (const PdfPageTranslation& p : pages) {
    if (p.page_number == candidate.page_number) {
      page = &p;
      break;
    }
  }
  if (!page || page->status != PageStatus::Translated) return nullptr;
  if (page->translated_pdf_path != candidate.translated_pdf_path) return nullptr;
  if (page->artifact_version != candidate.artifact_version) return nullptr;
  if (!page->last_run_id) {
    if (candidate.last_run_id || run_id) return nullptr;
  } else {
    if (candidate.last_run_id != page->last_run_id) return nullptr;
    if (run_id && *run_id != *page->last_run_id) return nullptr;
  }
  if (page->artifact_compression == ArtifactCompression::Skipped ||
      page->artifact_compression == ArtifactCompression::Compressed)
    return nullptr;
  return page;
}

std::string page_compression_key(std::string_view job_id, const LangKey& lang) {
  return std::string(job_id) + ":" + lang.key();
}

bool page_compression_running(std::string_view key) {
  platform::MutexLock guard(shared().running_mutex);
  return shared().running.contains(key);
}

bool job_page_compression_running(std::string_view job_id) {
  const std::string prefix = std::string(job_id) + ":";
  platform::MutexLock guard(shared().running_mutex);
  auto it = shared().running.lower_bound(prefix);
  return it != shared().running.end() && it->starts_with(prefix);
}

namespace {

// One pass under `work`: ends between pages when the job's work or every pass is stopped.
void run_claimed_page_compression(const jobs::JobWorkClaim& work, const PdfJob& pdf_job, const fs::path& interpreter,
                                  const std::optional<std::string>& run_id, const CompressionEnvironment& hooks) {
  const fs::path& job_dir = pdf_job.job_dir;
  if (!is_dir(job_dir)) return;
  std::vector<CompressionCandidate> candidates;
  {
    auto lock = lock_page_state(*pdf_job.store_tables, job_dir, pdf_job.lang);
    auto state = load_pdf_page_state(job_dir, pdf_job.page_count, pdf_job.lang, pdf_job.env());
    if (!state) return;
    candidates = compression_candidates(state->pages, run_id);
  }
  if (candidates.empty()) return;
  Compressor compressor(interpreter, pdf_job.env());
  PageJob job{job_dir, interpreter, pdf_job.job_id, pdf_job.lang,          pdf_job.page_count,
              run_id,  hooks,       pdf_job.env(),  *pdf_job.store_tables, compressor};
  const Clock::time_point started = Clock::now();
  json::Array pages;
  for (const CompressionCandidate& c : candidates) pages.emplace_back(c.page_number);
  append_event(job, "started", std::nullopt, std::nullopt,
               {{"candidatePages", json::Value(std::move(pages))},
                {"candidateCount", static_cast<std::uint64_t>(candidates.size())},
                {"runIdFilter", run_id ? json::Value(*run_id) : json::Value(nullptr)}});
  std::uint64_t counts[3] = {0, 0, 0};
  const std::vector<SettledPage> settled = settled_pages(job, candidates);
  label_settled_pages(job, settled);
  counts[static_cast<int>(CompressionOutcome::Skipped)] += settled.size();
  for (const CompressionCandidate& candidate : candidates) {
    if (work.stop_requested() || shared().stopping.load() || !is_dir(job_dir)) break;
    ++counts[static_cast<int>(compress_page_artifact(job, candidate))];
  }
  append_event(job, "completed", std::nullopt, elapsed_ms(started),
               {{"compressed", counts[0]}, {"skipped", counts[1]}, {"failed", counts[2]}});
}

}  // namespace

void run_page_compression(const PdfJob& job, const fs::path& interpreter, const std::optional<std::string>& run_id,
                          const CompressionEnvironment& env) {
  if (!is_dir(job.job_dir)) return;
  // A deletion or a reset of the job ends the pass between pages and waits for it.
  const jobs::JobWorkClaim work(*job.store_tables, job.job_dir, [] {});
  run_claimed_page_compression(work, job, interpreter, run_id, env);
}

void compress_page_artifacts(const commands::AppHandle& app, std::string_view job_id, std::string_view target_lang,
                             std::uint32_t source_page_count, std::optional<std::string> run_id,
                             CompressionEnvironment env) {
  if (!page_artifact_compression_enabled(app.environment())) return;
  auto job = locate_pdf_job(app, job_id, target_lang);
  if (!job) return;
  job->page_count = source_page_count;
  compress_page_artifacts(app, *job, std::move(run_id), std::move(env));
}

void compress_page_artifacts(const commands::AppHandle& app, const PdfJob& pdf_job, std::optional<std::string> run_id,
                             CompressionEnvironment env) {
  if (!page_artifact_compression_enabled(app.environment())) return;
  auto interpreter = locate_interpreter(app);
  if (!interpreter || !is_existing_regular_file(*interpreter)) return;
  {
    auto lock = lock_page_state(*pdf_job.store_tables, pdf_job.job_dir, pdf_job.lang);
    auto state = load_pdf_page_state(pdf_job.job_dir, pdf_job.page_count, pdf_job.lang, pdf_job.env());
    if (!state || compression_candidates(state->pages, run_id).empty()) return;
  }
  std::string key = page_compression_key(pdf_job.job_id, pdf_job.lang);
  if (!claim_page_compression(key)) return;
  // Claimed here, before the thread exists, so that a deletion or a reset that comes first
  // finds the pass and waits for it.
  jobs::JobWorkClaim work(*pdf_job.store_tables, pdf_job.job_dir, [] {});
  // The pass may outlive the app's states (a test's app): it keeps the tables its job points to.
  std::shared_ptr<jobs::StoreTables> tables = app.states().find(jobs::kStoreTablesState);
  // A thread of its own: the work is one blocking child process after another, and the
  // caller (a command on the event-loop thread, or a run) never waits for it. The thread is
  // created under the lock, so it is in `threads` before it can end (the claimed key is in
  // `threads` only while it runs).
  std::vector<std::thread> ended;
  std::optional<std::string> start_failure;
  {
    platform::MutexLock guard(shared().running_mutex);
    ended.swap(shared().ended);
    try {
      shared().threads.try_emplace(
          key, [work = std::move(work), tables = std::move(tables), job = pdf_job, interpreter = *interpreter,
                run_id = std::move(run_id), key, env = std::move(env)]() {
            run_claimed_page_compression(work, job, interpreter, run_id, env);
            release_page_compression(key);
          });
    } catch (const std::exception& e) { start_failure = e.what(); }
  }
  if (start_failure) {
    commands::log_line("[pdf-page-compress] worker start failed: " + *start_failure);
    release_page_compression(key);
  }
  join_ended(ended);
}

bool wait_for_page_compressions(std::chrono::milliseconds limit) {
  platform::MutexLock lock(shared().running_mutex);
  return lock.wait_for(shared().running_changed, limit, [] {
    shared().running_mutex.assert_held();
    return shared().running.empty();
  });
}

void stop_page_compressions() {
  shared().stopping.store(true);
  std::vector<std::thread> threads;
  {
    platform::MutexLock guard(shared().running_mutex);
    threads.swap(shared().ended);
    for (auto& [key, thread] : shared().threads) threads.push_back(std::move(thread));
    shared().threads.clear();
  }
  join_ended(threads);
  shared().stopping.store(false);
}

}  // namespace velmora::pdf_pages
