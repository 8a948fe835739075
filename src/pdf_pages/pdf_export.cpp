/*
 * Merges a job's page files with its source into exports/translated.pdf, copies that file to the
 * chosen target and stamps the job index. The command settles target, job, page count and language
 * first, then loads the page state under its lock and hands it to build_translated_pdf. That
 * function's count of pages showing translated text picks the answer's message. The index is read,
 * changed and written under its own lock, only after the copy has succeeded.
 */
#include "pdf_pages/pdf_export.h"

#include "velmora_jobs/export/export_target.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/pdf_merge.h"
#include "pdf_pages/pdf_job.h"
#include "pdf_pages/rasterize.h"
#include "pdf_pages/pdfium_binding.h"
#include "velmora_jobs/store/job_loading.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::pdf_pages {

namespace fs = std::filesystem;

namespace {

// Copies `from` over the checked target through the environment's replacement, so a link there
// is replaced itself, the file it named keeps its permission bits, and the target changes only
// once the whole copy is on disk; the bytes copied.
std::expected<std::uint64_t, std::string> copy_over(const fs::path& jobs_dir, const fs::path& from,
                                                    const jobs::ExportTarget& target,
                                                    const platform::Environment& env) {
  // A named local, so it lives until the copy has returned, on success and failure alike.
  jobs::ExportInProgress noted(jobs_dir, target, env);
  auto copied = env.replace_file_with_copy(target.path, from, jobs::replace_options_for(target));
  if (!copied) return std::unexpected("复制翻译后 PDF 失败: " + jobs::export_failure_cause(copied.error()));
  return *copied;
}

}  // namespace

std::expected<std::uint32_t, std::string> build_translated_pdf(const fs::path& source_pdf, const fs::path& job_dir,
                                                               const LangKey& lang,
                                                               const PdfPageTranslationState& state,
                                                               const fs::path& output,
                                                               const platform::Environment& env) {
  // Grows as a side effect of the merge calling choose, so it means nothing until
  // merge_translated_pdf has returned.
  std::uint32_t chosen = 0;
  auto choose = [&](std::uint32_t n) -> std::optional<fs::path> {
    const PdfPageTranslation* record = nullptr;
    // Unlike find_page, this passes over a record with the right number but no page file, so with
    // duplicates a later usable record still counts.
    for (const PdfPageTranslation& page : state.pages) {
      if (page.page_number == n && holds_page_artifact(page)) {
        record = &page;
        break;
      }
    }
    if (!record) return std::nullopt;
    // Tried in order, the recorded path first; a record whose path is missing or no longer names a
    // usable file can still be served from the two fixed locations.
    std::vector<fs::path> candidates;
    if (auto recorded = resolve_record_path(job_dir, record->translated_pdf_path)) candidates.push_back(*recorded);
    candidates.push_back(job_dir / legacy_lang_page_rel_path(lang, n));
    candidates.push_back(job_dir / legacy_page_rel_path(n));
    for (const fs::path& candidate : candidates) {
      if (is_job_page_file(job_dir, candidate)) {
        // A page whose every unit kept its source text shows no translation.
        chosen += record->translated_chars.value_or(1) > 0 ? 1 : 0;
        return candidate;
      }
    }
    return std::nullopt;
  };
  if (auto merged = merge_translated_pdf(source_pdf, choose, output, env); !merged)
    return std::unexpected(merged.error());
  return chosen;
}

std::expected<jobs::ExportJobFileResult, std::string> export_velmora_translated_pdf(
    const commands::AppHandle& app, std::string_view job_id, const std::optional<std::string>& target_lang,
    std::string_view target_path) {
  const jobs::StoreEnvironment env = jobs::app_store(app);
  auto jobs_dir = jobs::resolve_jobs_dir(app);
  if (!jobs_dir) return std::unexpected(std::move(jobs_dir).error());
  // Every refusal before any write: a refused target must not cost the job's last export.
  auto chosen = jobs::check_export_target(target_path, *jobs_dir);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  // The language is left empty here because it can only be resolved from the job bundle, which is
  // loaded further down.
  auto job = locate_pdf_job(*jobs_dir, job_id, "", env);
  if (!job) return std::unexpected(std::move(job).error());
  auto source = jobs::job_file_path(job->job_dir, "source.pdf");
  if (!source) return std::unexpected(std::move(source).error());
  auto page_count = pdfium_page_count(app, *source);
  if (!page_count) return std::unexpected(pdf_job_error_message(page_count.error()));
  auto bundle = jobs::load_job_bundle(*jobs_dir, job_id, env);
  if (!bundle) return std::unexpected(std::move(bundle).error());
  *job = job->in_lang(LangKey(resolve_target_lang(*bundle, target_lang)));
  // Bound once the job is in the resolved language, so the lock, the state and the page lookup all
  // use the same key.
  const fs::path& job_dir = job->job_dir;
  const LangKey& lang = job->lang;
  // Declared outside the block so that the state outlives the lock.
  std::expected<PdfPageTranslationState, std::string> state;
  {
    // Loading can migrate an old state and delete page folders, so it needs the lock; the merge
    // then works from the loaded copy without holding it.
    auto lock = lock_page_state(env.tables, job_dir, lang);
    state = load_pdf_page_state(job_dir, *page_count, lang, env.env());
  }
  if (!state) return std::unexpected(std::move(state).error());
  auto output = jobs::job_file_path(job_dir, fs::path(jobs::kExportsDirName) / "translated.pdf");
  if (!output) return std::unexpected(std::move(output).error());
  auto built = build_translated_pdf(*source, job_dir, lang, *state, *output, env.env());
  if (!built) return std::unexpected(std::move(built).error());
  std::string_view message = kExportedTranslation;
  // Zero does not mean that no page file was used: two translated pages with translated_chars 0
  // are both merged and still give 0. One translated page of kind NoText is then enough to choose
  // kExportedWithoutText.
  if (*built == 0) {
    bool without_text = false;
    for (const PdfPageTranslation& page : state->pages) {
      without_text =
          without_text || (page.status == PageStatus::Translated && page.result_kind == PageResultKind::NoText);
    }
    message = without_text ? kExportedWithoutText : kExportedOnlySource;
  }

  // Made only after the merge has succeeded, so a failed build leaves no new folder at the user's
  // target.
  if (auto folder = jobs::create_export_folder(*chosen); !folder) return std::unexpected(std::move(folder).error());
  auto bytes = copy_over(*jobs_dir, *output, *chosen, env.env());
  if (!bytes) return std::unexpected(std::move(bytes).error());

  // Held to the end of the function, so reading, stamping and writing the index form one step
  // against others taking this lock. Taking it this late keeps the merge and the copy from
  // blocking them.
  jobs::ScopedPathLock index_lock = jobs::lock_job_index(env.tables, *jobs_dir);
  auto index = jobs::read_job_index(*jobs_dir, env);
  if (!index) return std::unexpected(std::move(index).error());
  // Points into index->jobs, so the stamps below land in the index that gets written; the vector
  // must not grow or shrink while it is in use.
  jobs::VelmoraJobSummary* summary = nullptr;
  for (jobs::VelmoraJobSummary& s : index->jobs) {
    if (s.id == job_id) {
      summary = &s;
      break;
    }
  }
  if (!summary) return std::unexpected(std::string("项目索引不存在，无法记录导出状态。"));
  // Read once so that both stamps are equal.
  const std::string now = env.env().unix_ms_text();
  summary->updated_at = now;
  summary->exported_at = now;
  jobs::ExportJobFileResult result;
  // Copied after stamping, so the answer carries the new times.
  result.job = *summary;
  if (auto written = jobs::write_job_index(*jobs_dir, *index, env); !written)
    return std::unexpected(std::move(written).error());
  result.target_path = std::string(target_path);
  result.kind = "translation";
  result.bytes_written = *bytes;
  result.files_written = 1;
  result.message = std::string(message);
  return result;
}

}  // namespace velmora::pdf_pages
