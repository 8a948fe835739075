/*
 * Loads, changes and saves the per-language record of a job's translated pages. Loading takes the
 * first state file it finds under the current or older names, or starts empty, and brings each
 * record into a settled form; saving writes the current name only. In between, record_page_outcome
 * creates or rewrites a record and the setters refine one that already exists. Queued and
 * translating pages are saved as pending, on a copy, so a running job keeps its live view. One
 * writer serves both the file and the command answer, which keeps their keys alike.
 */
#include "pdf_pages/page_state.h"

#include <algorithm>

#include "platform/unicode.h"
#include "pdf_pages/lang_paths.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {
namespace fs = std::filesystem;
namespace {

// Queued and Translating hold while a run has the page; an unknown text holds nothing.
bool is_settled_status(const Recorded<PageStatus>& status) {
  return status == PageStatus::Pending || status == PageStatus::Translated || status == PageStatus::Failed;
}

// Not the opposite of is_settled_status: an unknown status is neither, so a save leaves it as it
// stands and the next load resets it.
bool is_active_status(const Recorded<PageStatus>& status) {
  return status == PageStatus::Queued || status == PageStatus::Translating;
}

// Pages of the oldest layout (pdf-pages/page-NNNN.pdf) were written only for Chinese targets.
bool oldest_layout_path(const std::optional<std::string>& path) {
  // 19 is the 15 characters of the prefix plus the 4 of the suffix. "pdf-pages/page-0001.pdf"
  // matches, while "pdf-pages/zh/page-0001.pdf" belongs to a later layout and does not.
  return path && path->size() >= 19 && path->starts_with("pdf-pages/page-") && path->ends_with(".pdf");
}

// Trims and lowers ASCII letters first, so " ZH-Hant " counts as Chinese. The hyphen is required
// after "zh", so "zhx" does not.
bool chinese_target(std::string_view target_lang) {
  std::string lang(unicode::trim(target_lang));
  for (char& c : lang) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lang == "zh" || lang.starts_with("zh-");
}

PdfPageTranslationState fresh_state(std::uint32_t page_count, std::string_view target_lang) {
  PdfPageTranslationState state;
  state.source_page_count = page_count;
  state.target_lang = std::string(target_lang);
  return state;
}

// Schema 1 kept pages in layouts this version no longer trusts: start over for this language.
void migrate_old_schema(const fs::path& job_dir, const std::string& key, const platform::Environment& env) {
  (void)env.remove_all(job_dir / "translated-pages" / key);
  (void)env.remove_all(job_dir / "pdf-pages" / key);
  (void)env.remove_all(job_dir / "pdf2zh-output");
  (void)env.remove_all(job_dir / ("pdf_pages." + key + ".json"));
  (void)env.remove_all(job_dir / ("pdf_page_translations." + key + ".json"));
  (void)env.remove_all(job_dir / "pdf_page_translations.json");
}

void normalise_page(PdfPageTranslation& page, std::string_view target_lang, const platform::Environment& env) {
  // A page found to have no text needs no more work, so a pending record of that kind becomes
  // translated without a file. Its counts are kept.
  if (page.status == PageStatus::Pending && page.result_kind == PageResultKind::NoText) {
    page.status = PageStatus::Translated;
    page.translated_pdf_path.reset();
    clear_page_artifact_compression(page);
    page.error.reset();
    page.updated_at = env.unix_ms_text();
  } else if (!is_settled_status(page.status)) {
    reset_page(page, env);
  }
  // Runs after the step above, which may already have dropped the path. A French record pointing
  // at pdf-pages/page-0001.pdf goes back to pending, since that file cannot be a French page.
  if (oldest_layout_path(page.translated_pdf_path) && !chinese_target(target_lang)) reset_page(page, env);
}

// For fields whose key is left out when there is no value, unlike write_nullable below, which
// writes the key in either case. Moving a field from one to the other changes the stored text and
// what the front end receives.
template <class X>
void write_omitted(json::Writer& w, std::string_view key, const std::optional<X>& v) {
  if (!v) return;
  w.key(key);
  json::write(w, *v);
}

template <class X>
void write_nullable(json::Writer& w, std::string_view key, const std::optional<X>& v) {
  w.key(key);
  json::write(w, v);
}

// The order of the keys matters: save_pdf_page_state_if_changed compares whole texts, so moving a
// key makes each stored file with pages look changed once.
void write_page(json::Writer& w, const PdfPageTranslation& p) {
  w.begin_object();
  w.key("pageNumber");
  w.u64(p.page_number);
  w.key("status");
  w.string(p.status.text());
  write_omitted(w, "resultKind", p.result_kind);
  write_nullable(w, "translatedPdfPath", p.translated_pdf_path);
  write_omitted(w, "sourceUnitCount", p.source_unit_count);
  write_omitted(w, "translatedUnitCount", p.translated_unit_count);
  write_omitted(w, "fallbackUnitCount", p.fallback_unit_count);
  write_omitted(w, "sourceChars", p.source_chars);
  write_omitted(w, "translatedChars", p.translated_chars);
  write_nullable(w, "artifactVersion", p.artifact_version);
  write_omitted(w, "artifactCompression", p.artifact_compression);
  write_omitted(w, "artifactBytes", p.artifact_bytes);
  write_omitted(w, "artifactCompressionError", p.artifact_compression_error);
  write_nullable(w, "error", p.error);
  w.key("updatedAt");
  w.string(p.updated_at);
  write_nullable(w, "lastRunId", p.last_run_id);
  w.end_object();
}

}  // namespace

// Must equal the first name load_pdf_page_state looks for, or a saved state would not be found
// again.
std::string page_state_file_name(const LangKey& lang) { return "pdf_pages." + lang.key() + ".json"; }

void write_pdf_page_state(json::Writer& w, const PdfPageTranslationState& state) {
  w.begin_object();
  w.key("schemaVersion");
  w.u64(state.schema_version);
  w.key("sourcePageCount");
  w.u64(state.source_page_count);
  w.key("targetLang");
  w.string(state.target_lang);
  w.key("pages");
  w.begin_array();
  for (const PdfPageTranslation& page : state.pages) write_page(w, page);
  w.end_array();
  w.end_object();
}

// The indented form is the one stored on disk and compared before a save; the compact one below
// goes out in command answers.
std::string serialize_pdf_page_state(const PdfPageTranslationState& state) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  write_pdf_page_state(w, state);
  return out;
}

std::string serialize_pdf_page_state_compact(const PdfPageTranslationState& state) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  write_pdf_page_state(w, state);
  return out;
}

std::expected<PdfPageTranslationState, std::string> deserialize_pdf_page_state(std::string_view text) {
  return json::read_text<PdfPageTranslationState>(text);
}

std::expected<PdfPageTranslationState, std::string> load_pdf_page_state(const fs::path& job_dir,
                                                                        std::uint32_t page_count, const LangKey& lang,
                                                                        const platform::Environment& env) {
  const std::string_view target_lang = lang.lang();
  const std::string& key = lang.key();
  // Ordered from the current name to the oldest. The last one carries no language, which is why
  // the stored language is checked after reading.
  const fs::path candidates[] = {job_dir / ("pdf_pages." + key + ".json"),
                                 job_dir / ("pdf_page_translations." + key + ".json"),
                                 job_dir / "pdf_page_translations.json"};
  const fs::path* found = nullptr;
  // The first file that exists decides, even if it turns out unreadable; the older names are not
  // tried after it.
  for (const fs::path& candidate : candidates) {
    if (jobs::path_exists(candidate)) {
      found = &candidate;
      break;
    }
  }
  if (found == nullptr) return fresh_state(page_count, target_lang);

  auto stored = jobs::read_json_file(*found, deserialize_pdf_page_state);
  // An unreadable file is reported instead of being taken as empty, since saving an empty state
  // afterwards would overwrite the pages it records.
  if (!stored) return std::unexpected(std::move(stored).error());
  // Has to come before the schema check: a file of another language is merely passed over, whereas
  // the migration below would delete it.
  if (stored->target_lang != target_lang) return fresh_state(page_count, target_lang);
  if (stored->schema_version < kPageStateSchemaVersion) {
    // The results of the removals are ignored; the caller gets an empty state whether or not every
    // old file could be deleted.
    migrate_old_schema(job_dir, key, env);
    return fresh_state(page_count, target_lang);
  }
  PdfPageTranslationState state = std::move(*stored);
  state.schema_version = kPageStateSchemaVersion;
  // The caller's page count wins over the stored one.
  state.source_page_count = page_count;
  // These corrections are made in memory only and reach the disk with the next save.
  for (PdfPageTranslation& page : state.pages) normalise_page(page, target_lang, env);
  return state;
}

namespace {

// The file text of `state` as it is saved.
std::string stored_page_state_text(const PdfPageTranslationState& state, const platform::Environment& env) {
  // Works on a copy, because the caller's state may belong to a run whose pages are still queued
  // or translating and must stay so in memory.
  PdfPageTranslationState copy = state;
  copy.schema_version = kPageStateSchemaVersion;
  for (PdfPageTranslation& page : copy.pages) {
    // Stored as active, a page would seem to be held by a run that may be long gone when the file
    // is next read.
    if (is_active_status(page.status)) reset_page(page, env);
  }
  return serialize_pdf_page_state(copy);
}

}  // namespace

std::expected<void, std::string> save_pdf_page_state(const fs::path& job_dir, const LangKey& lang,
                                                     const PdfPageTranslationState& state,
                                                     const platform::Environment& env) {
  return jobs::write_json_text_atomic(job_dir / page_state_file_name(lang), stored_page_state_text(state, env), env);
}

// Returns true when a file was written and false when nothing had to be. An empty state is still
// written over an existing file that differs.
std::expected<bool, std::string> save_pdf_page_state_if_changed(const fs::path& job_dir, const LangKey& lang,
                                                                const PdfPageTranslationState& state,
                                                                const platform::Environment& env) {
  const fs::path file = job_dir / page_state_file_name(lang);
  const std::string text = stored_page_state_text(state, env);
  if (jobs::path_exists(file)) {
    // A stored file that cannot be read counts as different and is replaced.
    if (auto stored = jobs::read_json_text(file); stored && *stored == text) return false;
  } else if (state.pages.empty()) {
    // No file and no page: loading gives this state already.
    return false;
  }
  if (auto written = jobs::write_json_text_atomic(file, text, env); !written) return std::unexpected(written.error());
  return true;
}

// Puts a record back to pending and drops what described its result. The page number, artifact
// version and last run id are kept.
void reset_page(PdfPageTranslation& page, const platform::Environment& env) {
  page.status = PageStatus::Pending;
  page.result_kind.reset();
  page.translated_pdf_path.reset();
  page.source_unit_count.reset();
  page.translated_unit_count.reset();
  page.fallback_unit_count.reset();
  page.source_chars.reset();
  page.translated_chars.reset();
  clear_page_artifact_compression(page);
  page.error.reset();
  page.updated_at = env.unix_ms_text();
}

// The artifact version is not among these fields; record_page_outcome clears it separately when a
// page loses its path.
void clear_page_artifact_compression(PdfPageTranslation& page) {
  page.artifact_compression.reset();
  page.artifact_bytes.reset();
  page.artifact_compression_error.reset();
}

// Returns the first record with that number, or null. The pointer leads into the vector, so it
// must not be used after record_page_outcome has added a page, as that may move the records.
PdfPageTranslation* find_page(PdfPageTranslationState& state, std::uint32_t page_number) {
  auto it = std::find_if(state.pages.begin(), state.pages.end(),
                         [&](const PdfPageTranslation& p) { return p.page_number == page_number; });
  return it == state.pages.end() ? nullptr : &*it;
}

const PdfPageTranslation* find_page(const PdfPageTranslationState& state, std::uint32_t page_number) {
  // Casting const away is sound here: the other overload only searches, and the result is const
  // again.
  return find_page(const_cast<PdfPageTranslationState&>(state), page_number);
}

// Rewrites the page's record or adds one, so recording a page twice makes no duplicate. Path,
// error and run id are replaced even when none is given, so passing nothing clears them.
void record_page_outcome(PdfPageTranslationState& state, std::uint32_t page_number, PageStatus status,
                         std::optional<std::string> translated_pdf_path, std::optional<std::string> error,
                         std::optional<std::string_view> run_id, const platform::Environment& env) {
  const std::string now = env.unix_ms_text();
  const bool terminal = status == PageStatus::Translated || status == PageStatus::Failed;
  // Anything but translated or failed is stored as pending, so a queued page gets no result kind
  // either.
  const PageStatus stored = terminal ? status : PageStatus::Pending;
  // A settled page's result kind starts as its status; the commit may refine it.
  std::optional<PageResultKind> result_kind;
  if (stored == PageStatus::Translated) result_kind = PageResultKind::Translated;
  if (stored == PageStatus::Failed) result_kind = PageResultKind::Failed;
  std::optional<std::string> last_run = run_id ? std::optional<std::string>(std::string(*run_id)) : std::nullopt;

  if (PdfPageTranslation* page = find_page(state, page_number)) {
    page->status = stored;
    page->result_kind = recorded(result_kind);
    page->translated_pdf_path = std::move(translated_pdf_path);
    // A new path means a new file, hence a fresh version stamp and the Fast state. The size is not
    // known here and is left to set_page_artifact_compression.
    if (page->translated_pdf_path) {
      page->artifact_version = now;
      page->artifact_compression = ArtifactCompression::Fast;
      page->artifact_compression_error.reset();
    } else {
      page->artifact_version.reset();
      clear_page_artifact_compression(*page);
    }
    // A translated page keeps its earlier counts until set_page_unit_stats replaces them; for any
    // other status they would describe a result that no longer stands.
    if (stored != PageStatus::Translated) {
      page->source_unit_count.reset();
      page->translated_unit_count.reset();
      page->fallback_unit_count.reset();
      page->source_chars.reset();
      page->translated_chars.reset();
    }
    page->error = std::move(error);
    page->updated_at = now;
    page->last_run_id = std::move(last_run);
    return;
  }

  // A new record starts with its optional fields empty, so nothing has to be cleared as in the
  // branch above.
  PdfPageTranslation page;
  page.page_number = page_number;
  page.status = stored;
  page.result_kind = recorded(result_kind);
  page.translated_pdf_path = std::move(translated_pdf_path);
  if (page.translated_pdf_path) {
    page.artifact_version = now;
    page.artifact_compression = ArtifactCompression::Fast;
  }
  page.error = std::move(error);
  page.updated_at = now;
  page.last_run_id = std::move(last_run);
  state.pages.push_back(std::move(page));
  // Keeps the records in page order: adding 3 to 1, 2, 5 gives 1, 2, 3, 5. Being stable, the sort
  // leaves records with equal numbers from a loaded file in their order, so find_page goes on
  // choosing the same one.
  std::stable_sort(
      state.pages.begin(), state.pages.end(),
      [](const PdfPageTranslation& a, const PdfPageTranslation& b) { return a.page_number < b.page_number; });
}

void set_page_unit_stats(PdfPageTranslationState& state, std::uint32_t page_number,
                         std::optional<PageResultKind> result_kind, std::optional<std::uint32_t> source_unit_count,
                         std::optional<std::uint32_t> translated_unit_count,
                         std::optional<std::uint32_t> fallback_unit_count, std::optional<std::uint64_t> source_chars,
                         std::optional<std::uint64_t> translated_chars) {
  PdfPageTranslation* page = find_page(state, page_number);
  // A page without a record is skipped silently, so record_page_outcome has to be called first.
  // All six values are overwritten, and one without a value clears its field.
  if (page == nullptr) return;
  page->result_kind = recorded(result_kind);
  page->source_unit_count = source_unit_count;
  page->translated_unit_count = translated_unit_count;
  page->fallback_unit_count = fallback_unit_count;
  page->source_chars = source_chars;
  page->translated_chars = translated_chars;
}

void set_page_artifact_compression(PdfPageTranslationState& state, std::uint32_t page_number,
                                   std::optional<ArtifactCompression> artifact_compression,
                                   std::optional<std::uint64_t> artifact_bytes,
                                   std::optional<std::string> artifact_compression_error) {
  PdfPageTranslation* page = find_page(state, page_number);
  if (page == nullptr) return;
  // Replaces the three fields together, so an error left by an earlier attempt goes away when none
  // is passed.
  page->artifact_compression = recorded(artifact_compression);
  page->artifact_bytes = artifact_bytes;
  page->artifact_compression_error = std::move(artifact_compression_error);
}

PdfPageStateSummary summarize_pdf_page_state(const PdfPageTranslationState& state) {
  PdfPageStateSummary summary;
  summary.source_page_count = state.source_page_count;
  for (const PdfPageTranslation& page : state.pages) {
    // A failed page counts as failed even when it still keeps an earlier translated file.
    if (page.status == PageStatus::Translated) ++summary.translated_pages;
    else if (page.status == PageStatus::Failed) ++summary.failed_pages;
  }
  // Of 10 pages, 10 translated give "translated", 9 translated and 1 failed give "failed", and 9
  // translated with 1 pending give "untranslated". A source count of 0 can never give
  // "translated", though it would satisfy the comparison.
  if (summary.source_page_count > 0 && summary.translated_pages >= summary.source_page_count) {
    summary.status = "translated";
  } else if (summary.failed_pages > 0) {
    summary.status = "failed";
  } else {
    summary.status = "untranslated";
  }
  return summary;
}

commands::Answer pdf_page_state_response(const PdfPageTranslationState& state) {
  return commands::Answer::raw_json(serialize_pdf_page_state_compact(state));
}

}  // namespace velmora::pdf_pages
