/*
 * Creates, changes, stores and reloads the record of one PDF run. The functions that change a
 * record work in memory only and leave saving to the caller, except load_pdf_run_recovering, which
 * saves what it changes. The language argument picks the file on both load and save, so the two
 * must be given the same key to meet the same record. Times come from the environment's clock as
 * text.
 */
#include "pdf_pages/run_record.h"

#include <algorithm>

#include "pdf_pages/lang_paths.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {
namespace fs = std::filesystem;

std::string pdf_run_file_name(const LangKey& lang) { return "pdf_run." + lang.key() + ".json"; }

PdfTranslationRun new_pdf_translation_run(std::string_view run_id, std::string_view job_id,
                                          std::string_view target_lang, std::string_view mode,
                                          std::vector<std::uint32_t> requested_pages, std::string_view owner_session_id,
                                          const platform::Environment& env) {
  const std::string now = env.unix_ms_text();
  PdfTranslationRun run;
  run.run_id = std::string(run_id);
  run.job_id = std::string(job_id);
  run.target_lang = std::string(target_lang);
  run.state = RunState::Running;
  run.mode = std::string(mode);
  run.requested_pages = std::move(requested_pages);
  run.owner_session_id = std::string(owner_session_id);
  run.lease_updated_at = now;
  run.started_at = now;
  run.updated_at = now;
  return run;
}

void touch_pdf_run_lease(PdfTranslationRun& run, const platform::Environment& env) {
  run.lease_updated_at = env.unix_ms_text();
  run.updated_at = run.lease_updated_at;
}

bool pdf_run_is_active(const PdfTranslationRun& run) {
  return run.state == RunState::Running || run.state == RunState::Pausing;
}

// Checks no transition: any state can replace any other. The lease time, the cancel flag and the
// last error stay as they were, so a caller that ends a run sets those itself where needed.
void set_pdf_run_state(PdfTranslationRun& run, RunState state, const platform::Environment& env) {
  run.state = state;
  run.updated_at = env.unix_ms_text();
}

// A page already listed changes nothing, so reporting a page twice is harmless; adding 3 to {1, 4}
// gives {1, 3, 4}.
void insert_sorted_page(std::vector<std::uint32_t>& pages, std::uint32_t page_number) {
  if (std::find(pages.begin(), pages.end(), page_number) != pages.end()) return;
  pages.push_back(page_number);
  std::sort(pages.begin(), pages.end());
}

void apply_pdf_run_pause(PdfTranslationRun& run, bool live_run_accepted, const platform::Environment& env) {
  // With no live run reached, no one would be left to move Pausing on to Paused, so the record
  // goes there at once. A Completed record stays Completed, yet still takes the flag and the new
  // time below.
  if (run.state == RunState::Running) run.state = live_run_accepted ? RunState::Pausing : RunState::Paused;
  // Whether a live run was reached, whatever the state: a stale true would read as a stop still
  // on its way.
  run.cancel_requested = live_run_accepted;
  run.updated_at = env.unix_ms_text();
}

std::string serialize_pdf_translation_run(const PdfTranslationRun& run) {
  return json::write_text(run, json::Style::Pretty);
}

std::string serialize_pdf_translation_run_compact(const PdfTranslationRun& run) {
  return json::write_text(run, json::Style::Compact);
}

std::expected<PdfTranslationRun, std::string> deserialize_pdf_translation_run(std::string_view text) {
  return json::read_text<PdfTranslationRun>(text);
}

// Callers have three outcomes to tell apart: an error, a success holding none, and a success
// holding the record.
std::expected<std::optional<PdfTranslationRun>, std::string> load_pdf_run(const fs::path& job_dir,
                                                                          const LangKey& lang) {
  const fs::path path = job_dir / pdf_run_file_name(lang);
  std::error_code ec;
  // The error_code form does not throw; a path whose status cannot be read counts as having no
  // run.
  if (!fs::is_regular_file(path, ec)) return std::optional<PdfTranslationRun>();
  auto run = jobs::read_json_file(path, deserialize_pdf_translation_run);
  if (!run) return std::unexpected(std::move(run).error());
  return std::optional<PdfTranslationRun>(std::move(*run));
}

// The file follows `lang`, not run.target_lang; a key of another language would replace that
// language's record.
std::expected<void, std::string> save_pdf_run(const fs::path& job_dir, const LangKey& lang,
                                              const PdfTranslationRun& run, const platform::Environment& env) {
  return jobs::write_json_text_atomic(job_dir / pdf_run_file_name(lang), serialize_pdf_translation_run(run), env);
}

std::expected<void, std::string> save_pdf_run(const PdfJob& job, const PdfTranslationRun& run) {
  return save_pdf_run(job.job_dir, job.lang, run, job.env());
}

// Recovers at most once per left-over run: a Running record of session A loaded by session B is
// saved as Paused, and the next load finds it inactive and writes nothing. The session id must be
// the current process's own, since any other value would pause a run that is still live.
std::expected<std::optional<PdfTranslationRun>, std::string> load_pdf_run_recovering(const fs::path& job_dir,
                                                                                     const LangKey& lang,
                                                                                     std::string_view session_id,
                                                                                     const platform::Environment& env) {
  auto loaded = load_pdf_run(job_dir, lang);
  // Both a failed load and a missing record go back unchanged; past this point there is a record
  // to look at.
  if (!loaded || !*loaded) return loaded;
  // A reference into `loaded`, so the edits below are also what the caller receives.
  PdfTranslationRun& run = **loaded;
  // Liveness rests on the owner alone: a run of this session is never touched here.
  if (!pdf_run_is_active(run) || run.owner_session_id == session_id) return loaded;
  run.state = RunState::Paused;
  // The flag and the current chunk describe work of the ended process, and left in place would
  // show a stop or a chunk still in progress. The requested, completed and failed pages are kept,
  // which is what makes the run resumable; the lease time also keeps its last value.
  run.cancel_requested = false;
  run.current_chunk.clear();
  run.last_error = std::string(kRecoveredRunMessage);
  run.updated_at = env.unix_ms_text();
  // Saved before it is returned, so a caller never goes on with a recovered state that the disk
  // does not hold.
  if (auto saved = save_pdf_run(job_dir, lang, run, env); !saved) return std::unexpected(std::move(saved).error());
  return loaded;
}

}  // namespace velmora::pdf_pages
