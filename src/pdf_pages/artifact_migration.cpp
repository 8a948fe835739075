/*
 * Settles recompression leftovers, copies page files to their current place while bringing the
 * in-memory page records in line, and removes run scratch and temporaries of dead processes. The
 * migration cleans up first, then walks the records, then adopts files that no record names. Its
 * caller saves the state before noting the run, because the note holds the marks of the state file
 * on disk. Starting runs and the scratch clean-up meet in one mutex-guarded set of held folders;
 * the start-up sweep reuses that clean-up with no holds.
 */
#include "pdf_pages/artifact_migration.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/mutex.h"
#include "platform/replace_file.h"
#include "platform/path_containment.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/page_artifact_compression.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/page_state.h"
#include "velmora_jobs/store/file_marks.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {

namespace fs = std::filesystem;

struct PdfRunHolds::ScratchHolds {
  platform::Mutex mutex;
  // A multiset, so two holds on the same run folder count as two and the folder stays held until
  // both are gone.
  std::multiset<std::string, std::less<>> held GUARDED_BY(mutex);
};

std::shared_ptr<PdfRunHolds::ScratchHolds> PdfRunHolds::make_scratch_holds() {
  return std::make_shared<ScratchHolds>();
}

namespace {

// Normalised by text alone, so "jobs/./a" and "jobs/a" give one key. Links are not resolved: a
// hold and a clean-up that reach the job through different links would not see each other.
std::string scratch_key(const fs::path& job_dir, std::string_view run_id) {
  return (job_dir.lexically_normal() / std::string(run_id)).string();
}

bool scratch_held(PdfRunHolds::ScratchHolds& holds, const fs::path& job_dir, std::string_view run_id) {
  platform::MutexLock guard(holds.mutex);
  return holds.held.contains(scratch_key(job_dir, run_id));
}

// A PDF whose pages cannot be counted is treated like one with the wrong count, so callers take it
// as unsound.
bool single_page(const fs::path& path) {
  auto count = count_artifact_pdf_pages(path);
  return count && *count == 1;
}

// An unsigned 32-bit decimal, a leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Ten digits are enough for 4294967295 and keep the 64-bit sum far from overflow; a ten-digit
  // value such as 4294967296 passes here and is refused by the range check after the loop.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The page of a backup name ".page-<n>.pdf.<16 or more>.precompress.bak".
std::optional<std::uint32_t> backup_page(std::string_view name) {
  if (name.find(".precompress.bak") == std::string_view::npos || !name.starts_with(".page-")) return std::nullopt;
  // Six characters are the length of ".page-". For ".page-0007.pdf.x.precompress.bak" the rest
  // starts with "0007", ".pdf." is found at 4, and the page is 7. Zero padding is lost in the
  // number, so differently padded names fall under one page.
  std::string_view rest = name.substr(6);
  std::size_t end = rest.find(".pdf.");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  auto page = parse_u32(rest.substr(0, end));
  std::string_view tail = rest.substr(end + 5);
  if (!page || tail.size() < 16 || !tail.ends_with(".precompress.bak")) return std::nullopt;
  return page;
}

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

// The shared pointer keeps the set alive for the destructor even if the tables are gone by then.
// The key is built before the lock is taken, so the mutex covers just the insertion.
PdfRunScratchHold::PdfRunScratchHold(const PdfPagesTables& tables, fs::path job_dir, std::string run_id)
    : holds_(tables.run_holds().scratch_), key_(scratch_key(job_dir, run_id)) {
  platform::MutexLock guard(holds_->mutex);
  holds_->held.insert(key_);
}

PdfRunScratchHold::~PdfRunScratchHold() {
  platform::MutexLock guard(holds_->mutex);
  // Erasing through the iterator removes one entry; erasing by key would also drop the holds that
  // others have on the same folder.
  if (auto it = holds_->held.find(key_); it != holds_->held.end()) holds_->held.erase(it);
}

// Works in two passes: the listing deletes unfinished outputs and groups the backups by page, then
// the backups of a page are settled together, since the fate of one depends on whether an earlier
// one was restored. An error ends it early, and what was already removed or restored stays so.
std::expected<bool, std::string> cleanup_compression_temp_files(const fs::path& job_dir, const LangKey& lang,
                                                                const jobs::StoreTables& tables) {
  const fs::path folder = job_dir / kTranslatedPagesDirName / lang.key();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  // A linked folder leading out of the job holds none of its leftovers.
  if (!paths::resolves_within(folder, job_dir, false).value_or(false)) return false;
  // Taken before asking about a running recompression and held to the return, so the answer and
  // the file changes fall under one lock. The migration comes here with its caller's lock on the
  // same language held, so the lock must let its holder in again.
  auto lock = lock_page_state(tables, job_dir, lang);
  // A recompression at work owns its output and backup; its own restores settle them.
  if (page_compression_running(page_compression_key(job_dir.filename().string(), lang))) return false;

  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("无法读取 PDF 页压缩临时目录: " + ec.message());
  bool changed = false;
  std::map<std::uint32_t, std::vector<fs::path>> backups;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("无法读取 PDF 页压缩临时项: " + ec.message());
    const fs::path& path = it->path();
    // An entry whose kind cannot be read is passed over; the error left in ec is overwritten by
    // the next increment and does not end the listing.
    if (!it->is_regular_file(ec)) continue;
    const std::string name = path.filename().string();
    if (!unicode::is_valid_utf8(name)) continue;
    if (name.find(".compressing.tmp.pdf") != std::string::npos) {
      fs::remove(path, ec);
      if (ec) return std::unexpected("无法清理 PDF 页压缩临时文件: " + ec.message());
      changed = true;
    } else if (auto page = backup_page(name)) {
      backups[*page].push_back(path);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this one, a listing cut short would pass for a complete one
  // and backups would be settled from a partial set.
  if (ec) return std::unexpected("无法读取 PDF 页压缩临时项: " + ec.message());

  for (const auto& [page, kept] : backups) {
    const fs::path page_file = folder / page_file_name(page);
    // False for a missing page file too, so the same branch below covers a lost page and a damaged
    // one.
    bool page_sound = is_job_page_file(job_dir, page_file) && single_page(page_file);
    for (const fs::path& backup : kept) {
      if (page_sound) {
        fs::remove(backup, ec);
        if (ec) return std::unexpected("无法清理 PDF 页压缩备份文件: " + ec.message());
        changed = true;
      } else if (is_job_page_file(job_dir, backup) && single_page(backup)) {
        // An empty result means the rename worked. The page then counts as sound, so with two good
        // backups and no page file the first is moved into place and the second is deleted. After
        // a failed rename the backup stays and the next one is tried.
        if (!files::rename_path(backup, page_file)) {
          page_sound = true;
          changed = true;
        }
      }
      // An unusable backup beside an unusable page stays: it may still be all there is.
    }
  }
  return changed;
}

namespace {

// The artefact's path, version, compression fields and the error gone, updated now.
void clear_artifact_fields(PdfPageTranslation& page, const platform::Environment& env) {
  page.translated_pdf_path.reset();
  page.artifact_version.reset();
  clear_page_artifact_compression(page);
  page.error.reset();
  page.updated_at = env.unix_ms_text();
}

// A page without text has no artefact: its artefact fields and error go. True when any was set.
bool clear_no_text_artifact(PdfPageTranslation& page, const platform::Environment& env) {
  // Checked before clearing, because clearing renews updated_at: without the test an already clean
  // page would be reported as changed on each migration.
  const bool any = page.translated_pdf_path || page.artifact_version || page.artifact_compression ||
                   page.artifact_bytes || page.artifact_compression_error || page.error;
  if (any) clear_artifact_fields(page, env);
  return any;
}

// A translated page whose file is gone at every place is to be translated again.
void mark_artifact_missing(PdfPageTranslation& page, const platform::Environment& env) {
  page.status = PageStatus::Pending;
  clear_artifact_fields(page, env);
}

// The page's file: at its recorded path (inside the job folder), its current place, then the
// two older layouts; the first that is a page file of the job.
std::optional<fs::path> find_migration_source(const fs::path& job_dir, const PdfPageTranslation& page,
                                              const LangKey& lang) {
  std::vector<fs::path> candidates;
  // The recorded path comes first, so a record that names a usable file wins over copies in the
  // other places.
  if (auto recorded_path = resolve_record_path(job_dir, page.translated_pdf_path)) {
    candidates.push_back(*recorded_path);
  }
  candidates.push_back(job_dir / translated_page_rel_path(lang, page.page_number));
  candidates.push_back(job_dir / legacy_lang_page_rel_path(lang, page.page_number));
  candidates.push_back(job_dir / legacy_page_rel_path(page.page_number));
  for (const fs::path& candidate : candidates) {
    if (is_job_page_file(job_dir, candidate)) return candidate;
  }
  return std::nullopt;
}

// The page's file copied from where it was found to its current place, and its record
// pointed there with the file's size. True when anything changed.
std::expected<bool, std::string> move_to_current_place(const fs::path& job_dir, PdfPageTranslation& page,
                                                       const LangKey& lang, const fs::path& found,
                                                       const platform::Environment& env) {
  bool changed = false;
  const std::string current = translated_page_rel_path(lang, page.page_number);
  const fs::path target = job_dir / current;
  // The copy leaves the old file where it was. The record points to the new place afterwards, so a
  // later run finds source and target equal and skips this step.
  if (!same_path(found, target)) {
    if (std::error_code ec = jobs::create_job_subfolders(job_dir, target.parent_path(), env)) {
      return std::unexpected("无法创建 PDF 页译文目录: " + ec.message());
    }
    // Through the environment's replacement, so the current place holds a whole file at every moment.
    if (auto copied = env.replace_file_with_copy(target, found); !copied) {
      return std::unexpected("无法迁移 PDF 页译文产物: " + copied.error().cause);
    }
    changed = true;
  }
  // The version is renewed only when the recorded path changes; a page already recorded at its
  // current place keeps its version, even if its size is corrected below.
  if (page.translated_pdf_path != current) {
    page.translated_pdf_path = current;
    page.artifact_version = env.unix_ms_text();
    page.error.reset();
    page.updated_at = env.unix_ms_text();
    changed = true;
  }
  std::error_code ec;
  // A size that cannot be read leaves the recorded one as it was and does not fail the migration.
  if (auto size = fs::file_size(target, ec); !ec && page.artifact_bytes != size) {
    page.artifact_bytes = size;
    changed = true;
  }
  return changed;
}

// Page files at the current place that no record names (1..sourcePageCount) recorded as
// translated. True when any was.
bool adopt_unrecorded_pages(const fs::path& job_dir, PdfPageTranslationState& state, const LangKey& lang,
                            std::set<std::uint32_t>& recorded, const platform::Environment& env) {
  std::error_code ec;
  fs::directory_iterator it(job_dir / kTranslatedPagesDirName / lang.key(), ec);
  // A folder that cannot be listed, such as one that does not exist yet, means nothing to adopt
  // and is no error.
  if (ec) return false;
  std::vector<std::uint32_t> adopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A link leading out of the job folder is no page of the job.
    if (!is_job_page_file(job_dir, it->path())) continue;
    const std::string name = it->path().filename().string();
    if (!unicode::is_valid_utf8(name) || !name.starts_with("page-") || !name.ends_with(".pdf")) continue;
    // Nine is "page-" plus ".pdf": "page-0012.pdf" has 13 characters, so the four from position 5
    // give 12. The two parts cannot overlap, so the length cannot go below zero; "page-.pdf" gives
    // empty text and is skipped.
    auto n = parse_u32(std::string_view(name).substr(5, name.size() - 9));
    if (!n || *n < 1 || *n > state.source_page_count || recorded.contains(*n)) continue;
    adopt.push_back(*n);
  }
  bool changed = false;
  for (std::uint32_t n : adopt) {
    // Two names can parse to one number, as "page-7.pdf" and "page-0007.pdf" do; only the first
    // adds a record.
    if (!recorded.insert(n).second) continue;
    record_page_outcome(state, n, PageStatus::Translated, translated_page_rel_path(lang, n), std::nullopt, std::nullopt,
                        env);
    // Its size now, so the next migration finds nothing left to change.
    std::error_code size_ec;
    if (auto size = fs::file_size(job_dir / translated_page_rel_path(lang, n), size_ec); !size_ec) {
      // The lookup finds the record that record_page_outcome has just written for this number.
      find_page(state, n)->artifact_bytes = size;
    }
    changed = true;
  }
  return changed;
}

}  // namespace

std::expected<bool, std::string> migrate_translated_page_artifacts(const jobs::ScopedPathLock& page_state_lock,
                                                                   const fs::path& job_dir,
                                                                   PdfPageTranslationState& state, const LangKey& lang,
                                                                   const jobs::StoreEnvironment& env) {
  expect_page_state_lock(page_state_lock, job_dir, lang);
  // Must come before the records are walked: a page file restored from its backup here is found
  // below, while otherwise its page would go back to pending.
  auto cleaned = cleanup_compression_temp_files(job_dir, lang, env.tables);
  if (!cleaned) return std::unexpected(std::move(cleaned).error());
  bool changed = *cleaned;
  std::set<std::uint32_t> recorded;
  for (PdfPageTranslation& page : state.pages) {
    // Noted before the status is looked at, so a pending or failed page counts as recorded and its
    // leftover file is not adopted as a translation.
    recorded.insert(page.page_number);
    if (page.status != PageStatus::Translated) continue;
    if (page.result_kind == PageResultKind::NoText) {
      // The call stands left of the "or" so that it runs even when something has changed already;
      // the same holds for the adoption at the end.
      changed = clear_no_text_artifact(page, env.env()) || changed;
      continue;
    }
    const std::optional<fs::path> found = find_migration_source(job_dir, page, lang);
    if (!found) {
      mark_artifact_missing(page, env.env());
      changed = true;
      continue;
    }
    auto moved = move_to_current_place(job_dir, page, lang, *found, env.env());
    // Records changed before the failure stay changed in the caller's state, without a result that
    // says so.
    if (!moved) return std::unexpected(std::move(moved).error());
    changed = *moved || changed;
  }
  return adopt_unrecorded_pages(job_dir, state, lang, recorded, env.env()) || changed;
}

std::expected<bool, std::string> cleanup_pdf_run_temp_dirs(const fs::path& job_dir, const LiveRunIds& keep,
                                                           const platform::Environment& env,
                                                           const PdfPagesTables& tables,
                                                           const std::function<LiveRunIds()>& live_now) {
  const fs::path tmp = job_dir / ".tmp";
  const fs::path runs = tmp / "pdf-runs";
  std::error_code ec;
  if (!fs::is_directory(runs, ec)) return false;
  fs::directory_iterator it(runs, ec);
  if (ec) return std::unexpected("无法读取 PDF run 临时目录: " + ec.message());
  bool changed = false;
  // Listed in full before asking for the live runs and before deleting, so the answer is newer
  // than each name it is compared with.
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("无法读取 PDF run 临时项: " + ec.message());
    entries.push_back(*it);
  }
  if (ec) return std::unexpected("无法读取 PDF run 临时项: " + ec.message());
  const LiveRunIds started_meanwhile = live_now ? live_now() : LiveRunIds{};
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Four reasons to keep an entry: a name that is not valid UTF-8 and so cannot be matched to a
    // run id, a run the caller named, a run that started since, and a folder held by a starting
    // run.
    if (!unicode::is_valid_utf8(name) || keep.contains(name) || started_meanwhile.contains(name) ||
        scratch_held(*tables.run_holds().scratch_, job_dir, name)) {
      continue;
    }
    std::error_code kind_ec;
    // Tested first because the directory and file tests follow links. A link is left in place,
    // which also keeps pdf-runs from being removed below.
    if (entry.is_symlink(kind_ec)) continue;
    if (entry.is_directory(kind_ec)) {
      ec = env.remove_all(entry.path());
      if (ec) return std::unexpected("无法清理旧 PDF run 临时目录: " + ec.message());
      changed = true;
    } else if (entry.is_regular_file(kind_ec)) {
      fs::remove(entry.path(), ec);
      if (ec) return std::unexpected("无法清理旧 PDF run 临时文件: " + ec.message());
      changed = true;
    }
  }
  // What was removed stays removed after a crash, before the command answers.
  if (changed) files::sync_folder(runs);
  // Listed afresh, since kept entries or a run that started meanwhile may still be there.
  fs::directory_iterator again(runs, ec);
  if (ec) return std::unexpected("无法检查 PDF run 临时目录: " + ec.message());
  if (again == fs::directory_iterator()) {
    std::error_code ignored;
    // A plain remove, not a recursive one: if a run creates its folder after the listing, the
    // removal fails and the new folder survives. Removing only these empty parents does not count
    // as a change in the result.
    if (fs::remove(runs, ignored)) {
      files::sync_folder(tmp);
      // only succeeds when empty
      if (fs::remove(tmp, ignored)) files::sync_folder(job_dir);
    }
  }
  return changed;
}

namespace {

// Raised whenever the migration learns a new older layout to move pages from.
constexpr int kArtifactMigrationVersion = 1;
constexpr std::string_view kMigrationRecordName = ".artifact-migration";

// The record's line for the language as things stand now.
std::string migration_line(const fs::path& job_dir, const LangKey& lang) {
  // The line is the key, the version and five numbers for each of two marks, twelve fields in all
  // when the key has no space. It is compared as whole text, so a missing file is a state like
  // others and raising the version outdates the stored lines.
  const jobs::FileMark state = jobs::mark_of(job_dir / page_state_file_name(lang));
  const jobs::FileMark folder = jobs::mark_of(job_dir / kTranslatedPagesDirName / lang.key());
  std::string line = lang.key() + " " + std::to_string(kArtifactMigrationVersion);
  for (const jobs::FileMark* m : {&state, &folder}) {
    line += fmt::format(" {} {} {} {} {}", m->present ? 1 : 0, static_cast<std::uint64_t>(m->dev),
                        static_cast<std::uint64_t>(m->ino), static_cast<std::int64_t>(m->size), m->mtime_ns);
  }
  return line;
}

std::vector<std::string> migration_record_lines(const fs::path& job_dir) {
  std::vector<std::string> lines;
  // A record that is missing or cannot be opened gives no lines, which makes the migration run.
  std::ifstream in(job_dir / std::string(kMigrationRecordName));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The pid of an engine temporary "<name>.tmp-<pid>", or none.
std::optional<long> engine_temporary_owner(std::string_view name) {
  // The last ".tmp-" counts: "a.tmp-1.tmp-42" belongs to process 42. A name that starts with its
  // only ".tmp-" has nothing before it and is refused.
  const std::size_t at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view digits = name.substr(at + 5);
  // At most nine digits, so the largest value, 999999999, fits a 32-bit number and neither the
  // conversion nor the later cast to pid_t can overflow.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stol(std::string(digits));
}

int sweep_prepare_cache(const fs::path& job_dir) {
  int removed = 0;
  std::error_code ec;
  const fs::path cache = job_dir / "pdf-prepare-cache" / "v1";
  for (fs::directory_iterator key(cache, ec), end; !ec && key != end; key.increment(ec)) {
    std::error_code e;
    // The status of the link itself is read, so a linked folder is not entered and nothing outside
    // the cache is deleted through it.
    if (!fs::is_directory(key->symlink_status(e))) continue;
    for (fs::directory_iterator it(key->path(), e), stop; !e && it != stop; it.increment(e)) {
      std::error_code f;
      const std::optional<long> owner = engine_temporary_owner(it->path().filename().string());
      if (!owner || !fs::is_regular_file(it->symlink_status(f))) continue;
      // A pid that now belongs to another process keeps the file for the time being; a later sweep
      // can still remove it.
      if (process::may_still_run(static_cast<pid_t>(*owner))) continue;
      if (fs::remove(it->path(), f)) ++removed;
    }
  }
  return removed;
}

}  // namespace

bool artifact_migration_needed(const fs::path& job_dir, const LangKey& lang) {
  const std::string now = migration_line(job_dir, lang);
  for (const std::string& line : migration_record_lines(job_dir)) {
    if (line == now) return false;
  }
  return true;
}

void record_artifact_migration(const fs::path& job_dir, const LangKey& lang, const platform::Environment& env) {
  // The space ends the key, so a language whose key is merely the beginning of another's does not
  // drop the other's line.
  const std::string prefix = lang.key() + " ";
  std::string text;
  for (const std::string& line : migration_record_lines(job_dir)) {
    if (!line.starts_with(prefix)) text += line + "\n";
  }
  text += migration_line(job_dir, lang) + "\n";
  // Through the job folder's own check: no link along the way is written through.
  auto target = jobs::job_file_path(job_dir, std::string(kMigrationRecordName));
  // Giving up without a word costs only a repeated migration.
  if (!target) return;
  (void)env.replace_file(*target, text, files::ReplaceOptions{.sync_folder = false});
}

int sweep_pdf_job_scratch(const fs::path& jobs_dir, const platform::Environment& env) {
  // Before the app's states exist, and no run of this program holds a folder yet.
  const PdfPagesTables none_held;
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(jobs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    const std::string name = it->path().filename().string();
    // The link's own status is read here as well, so a job folder that is a link is skipped.
    if (name.starts_with('.') || !jobs::is_safe_id(name) || !fs::is_directory(it->symlink_status(e))) continue;
    // A failure is dropped so that one unreadable job does not stop the sweep. A job adds one here
    // however many run entries went: three run folders and two engine temporaries in a job count
    // as 3.
    if (auto cleaned = cleanup_pdf_run_temp_dirs(it->path(), {}, env, none_held); cleaned && *cleaned) ++removed;
    removed += sweep_prepare_cache(it->path());
  }
  return removed;
}

}  // namespace velmora::pdf_pages
