// run_record.h: the PDF run record of a job and target language, pdf_run.<language key>.json:
// which run owns the language's pages, which process runs it, what it was asked to do, how
// far it got and how it ended. A new run of the same job and language replaces the file. No
// lock guards it: the live run, the pause command and the recovering load each replace the
// whole record, and the last save wins.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/environment.h"
#include "pdf_pages/pdf_job.h"
#include "pdf_pages/statuses.h"
#include "platform/json/record.h"

namespace velmora::pdf_pages {

inline constexpr std::string_view kRecoveredRunMessage = "上次翻译在应用退出时中断，已恢复为可继续状态。";

struct PdfTranslationRun {
  std::uint32_t schema_version = 1;
  std::string run_id;  // "run-pdf-" + unix ms
  std::string job_id;
  std::string target_lang;  // as given; its language key names the file
  Recorded<RunState> state;
  std::string mode;         // continue, retranslate-all, retranslate-selected
  std::vector<std::uint32_t> requested_pages;
  std::vector<std::uint32_t> completed_pages;
  std::vector<std::uint32_t> failed_pages;
  std::vector<std::uint32_t> current_chunk;
  std::string owner_session_id;  // "session-<pid>-<unix ms>"
  std::string lease_updated_at;
  bool cancel_requested = false;
  std::string started_at;
  std::string updated_at;
  std::optional<std::string> last_error;

  bool operator==(const PdfTranslationRun&) const = default;
};

// "pdf_run.<key>.json".
std::string pdf_run_file_name(const LangKey& lang);

// State Running, empty lists but the requested pages, one clock reading for the three times.
PdfTranslationRun new_pdf_translation_run(std::string_view run_id, std::string_view job_id,
                                          std::string_view target_lang, std::string_view mode,
                                          std::vector<std::uint32_t> requested_pages, std::string_view owner_session_id,
                                          const platform::Environment& env);

// leaseUpdatedAt and updatedAt from one new clock reading.
void touch_pdf_run_lease(PdfTranslationRun& run, const platform::Environment& env);
// Running or Pausing (an unknown stored state is neither).
bool pdf_run_is_active(const PdfTranslationRun& run);
void set_pdf_run_state(PdfTranslationRun& run, RunState state, const platform::Environment& env);
// Keeps the list ascending without repeats, even when it was not before.
void insert_sorted_page(std::vector<std::uint32_t>& pages, std::uint32_t page_number);

// What a pause request does to the stored record. Only a Running state changes: to Pausing when
// this process's live run took the request, else to Paused. A run that already saved its end
// state (Completed, Failed, Paused), is already Pausing or holds a state unknown here keeps it,
// so a late pause never undoes an outcome. cancelRequested says whether the live run was
// reached, and updatedAt is set, in every case.
void apply_pdf_run_pause(PdfTranslationRun& run, bool live_run_accepted, const platform::Environment& env);

// None when the file is not an existing regular file; else the record or the checked reader's
// message. The stored targetLang and jobId are not compared with the arguments.
std::expected<std::optional<PdfTranslationRun>, std::string> load_pdf_run(const std::filesystem::path& job_dir,
                                                                          const LangKey& lang);
// Into the file of `lang`, the record's own language as it was opened.
std::expected<void, std::string> save_pdf_run(const std::filesystem::path& job_dir, const LangKey& lang,
                                              const PdfTranslationRun& run, const platform::Environment& env);
// The same for a run of `job`'s language.
std::expected<void, std::string> save_pdf_run(const PdfJob& job, const PdfTranslationRun& run);

// As load_pdf_run; an active run owned by another session (its process has ended) comes back
// Paused, resumable, with the recovery message, and is saved first. A save failure is
// returned and the restored record dropped.
std::expected<std::optional<PdfTranslationRun>, std::string> load_pdf_run_recovering(
    const std::filesystem::path& job_dir, const LangKey& lang, std::string_view session_id,
    const platform::Environment& env);

std::string serialize_pdf_translation_run(const PdfTranslationRun& run);
std::string serialize_pdf_translation_run_compact(const PdfTranslationRun& run);
std::expected<PdfTranslationRun, std::string> deserialize_pdf_translation_run(std::string_view text);

}  // namespace velmora::pdf_pages

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfTranslationRun> {
  using T = velmora::pdf_pages::PdfTranslationRun;
  static constexpr std::string_view name = "PdfTranslationRun";
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &T::schema_version), required("runId", &T::run_id), required("jobId", &T::job_id),
      required("targetLang", &T::target_lang), required("state", &T::state), required("mode", &T::mode),
      defaulted("requestedPages", &T::requested_pages), defaulted("completedPages", &T::completed_pages),
      defaulted("failedPages", &T::failed_pages), defaulted("currentChunk", &T::current_chunk),
      required("ownerSessionId", &T::owner_session_id), required("leaseUpdatedAt", &T::lease_updated_at),
      defaulted("cancelRequested", &T::cancel_requested), required("startedAt", &T::started_at),
      required("updatedAt", &T::updated_at), optional("lastError", &T::last_error));
};
