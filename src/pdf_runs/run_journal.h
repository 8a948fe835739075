// run_journal.h: the timeline records a PDF translation run writes and the profile counters it
// feeds. Every record has phase "translation" and the run's target language; details objects
// come out with their keys in byte order. A failed append changes nothing in the run.
//
// The details of each kind of line are a record below, whose table names its keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_runs/engine_call.h"
#include "platform/environment.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "pdf_pages/run_profile.h"
#include "pdf_pages/statuses.h"

namespace velmora::pdf_runs {

// "translation.requested".
struct TranslationRequestedDetails {
  // The selection as text; the counts below give its size in pages.
  std::string page_selection;
  std::uint32_t source_page_count = 0;
  std::uint64_t selected_page_count = 0;
  // What pages_to_process leaves of the selection: with 10 pages selected and 4 of them done it is
  // 6, or 10 when `force` is set.
  std::uint64_t pages_to_process = 0;
  bool force = false;
  std::string mode;
  std::string provider_id;
  std::string source_lang;
};

// "translation.skipped".
struct TranslationSkippedDetails {
  // It stands first, so a positional brace list has to supply it, while designated initialisers
  // can leave the default in place.
  std::string reason = "all-requested-pages-already-translated";
  std::string page_selection;
  std::uint64_t selected_page_count = 0;
};

// "run.started".
struct RunStartedDetails {
  std::string mode;
  std::vector<std::uint32_t> requested_pages;
  // Stored apart from the list, and nothing here ties the two together, so whoever fills the
  // record must keep it equal to the list's size.
  std::uint64_t requested_page_count = 0;
  // Together with the page count it gives the number of chunks: 10 pages at a size of 4 make
  // three, of 4, 4 and 2 pages.
  std::uint64_t chunk_size = 0;
  std::string owner_session_id;
};

// "chunk.started".
struct ChunkStartedDetails {
  // The records for a chunk's end carry the same index, which lets a reader pair a start with its
  // end within one run.
  std::uint64_t chunk_index = 0;
  std::vector<std::uint32_t> pages;
  std::uint64_t page_count = 0;
  // Read with the total below as the progress when the chunk begins, such as 4 of 10; the chunk's
  // own pages are not yet in it.
  std::uint32_t completed_before = 0;
  std::uint32_t total_pages_to_process = 0;
};

// "chunk.cancelled", and "chunk.failed" with the error.
struct ChunkEndedDetails {
  std::uint64_t chunk_index = 0;
  std::vector<std::uint32_t> pages;
  // One type serves both events, and this field tells them apart: a cancelled chunk has no error
  // to report.
  std::optional<std::string> error;  // left out when none
};

// "page.committed".
struct PageCommittedDetails {
  std::uint32_t fallback_unit_count = 0;
  std::optional<std::string> no_text_reason;  // left out when none
  // Optional so that a page with no output file is not recorded as a file of 0 bytes.
  std::optional<std::uint64_t> output_bytes;
  // Starts as Translated, so a page of another kind must have it set explicitly or its record will
  // claim a translation.
  pdf_pages::PageResultKind result_kind = pdf_pages::PageResultKind::Translated;
  std::uint64_t source_chars = 0;
  std::uint32_t source_unit_count = 0;
  std::uint64_t translated_chars = 0;
  std::optional<std::string> translated_pdf_path;
  std::uint32_t translated_unit_count = 0;
};

// "page.commitRejected".
struct PageRejectedDetails {
  // This and the mismatch count stand beside the error text as numbers, so a reader of the
  // timeline need not parse the message for them.
  std::uint32_t empty_translation_count = 0;
  pdf_pages::Recorded<pdf_pages::PageResultStatus> engine_status;  // as the engine gave it
  std::string error;
  std::uint32_t placeholder_mismatch_count = 0;
  std::uint64_t source_chars = 0;
  std::uint32_t source_unit_count = 0;
  std::uint64_t translated_chars = 0;
  std::uint32_t translated_unit_count = 0;
};

// "run.completed", "run.failed", "run.cancelled".
struct RunFinishedDetails {
  // The type that add_outcome_to_profile sums into, so the run's totals can be taken over from the
  // profile whole.
  pdf_pages::PdfDurationsMs durations_ms;
  // add_outcome_to_profile does not touch an invocation count, so it has to be kept by other code.
  std::uint32_t invocation_count = 0;
  std::string page_selection;
  std::uint32_t pages_failed = 0;
  // Translated and failed pages need not add up to this. A run cancelled after 4 translated pages
  // and 1 failed page out of 10 leaves 5 that are in neither count.
  std::uint32_t pages_requested = 0;
  std::uint32_t pages_translated = 0;
  // Grows by one for each successful engine call whose prepare was a cache hit, whatever the
  // number of pages in the chunk.
  std::uint32_t prepared_cache_hits = 0;
  std::uint32_t render_call_count = 0;
  pdf_pages::PdfRequestStats rwkv;
  std::string source_lang;
  // The default is Completed, and the event name is passed to RunJournal::write separately. A
  // failed or cancelled run must therefore set both, or the line contradicts itself.
  pdf_pages::RunOutcome status = pdf_pages::RunOutcome::Completed;
};

// A chunk's end; its engine queue's peaks are written beside these keys.
struct ChunkCompletedDetails {
  // chunk_completed_details fills this record with designated initialisers, which C++ requires in
  // declaration order, so moving a field here breaks the build until that list is changed too.
  std::uint64_t chunk_index = 0;
  std::vector<std::uint32_t> pages;
  std::uint64_t warmup_ms = 0;
  bool prepare_cache_hit = false;
  std::string prepare_cache_tier;
  pdf_pages::PdfPrepareTimings prepare_timings_ms;
  // The total over the chunk's render calls; dividing it by the count below gives the mean, so 600
  // ms in 4 calls is 150 ms each.
  std::uint64_t render_ms = 0;
  std::uint32_t render_call_count = 0;
  std::uint64_t process_ms = 0;
  // Already a JSON value when it is stored, unlike the finished run's statistics, which are a
  // typed record converted along with the rest.
  json::Value rwkv;  // the chunk's request statistics (pdf_pages::chunk_request_stats_value)
};

// Holds what stays the same across a run's records, so that a call to write passes just the event
// and its own data. The folder and names are copies, but the environment is a reference: it must
// outlive the journal, and it also means that one journal cannot be assigned to another.
struct RunJournal {
  std::filesystem::path job_dir;
  std::string job_id;
  std::string target_lang;
  // The clock of the records.
  const platform::Environment& env;

  // One record; `run_id` and `duration_ms` only where the record kind has them.
  void write(std::string_view event, const std::optional<std::string>& run_id, std::optional<std::uint64_t> duration_ms,
             json::Value details) const;
};

// Keeps the order and any duplicates of the input; an empty list gives an empty array.
[[nodiscard]] json::Value page_list_value(const std::vector<std::uint32_t>& pages);
[[nodiscard]] json::Value prepare_timings_value(const pdf_pages::PdfPrepareTimings& timings);
// chunkIndex, pages and every measurement of the outcome, the chunk's request statistics as rwkv.
[[nodiscard]] json::Value chunk_completed_details(std::uint64_t chunk_index, const std::vector<std::uint32_t>& pages,
                                                  const PdfEngineCallOutcome& outcome);
// Adds a successful engine call to the profile's durations and counters.
void add_outcome_to_profile(pdf_pages::PdfTranslationProfile& profile, const PdfEngineCallOutcome& outcome);
// Whole milliseconds since `start`.
[[nodiscard]] std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

}  // namespace velmora::pdf_runs

// These specialisations sit in the header so that a source file which converts one of the records
// sees its table before the first to_value call.
template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::TranslationRequestedDetails> {
  using T = velmora::pdf_runs::TranslationRequestedDetails;
  static constexpr std::string_view name = "TranslationRequestedDetails";
  // The strings are the keys readers of the timeline see. Renaming a member is free as long as its
  // key stays, while a new member needs an entry here to be written.
  static constexpr auto fields = std::make_tuple(
      required("pageSelection", &T::page_selection), required("sourcePageCount", &T::source_page_count),
      required("selectedPageCount", &T::selected_page_count), required("pagesToProcess", &T::pages_to_process),
      required("force", &T::force), required("mode", &T::mode), required("providerId", &T::provider_id),
      required("sourceLang", &T::source_lang));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::TranslationSkippedDetails> {
  using T = velmora::pdf_runs::TranslationSkippedDetails;
  static constexpr std::string_view name = "TranslationSkippedDetails";
  static constexpr auto fields =
      std::make_tuple(required("reason", &T::reason), required("pageSelection", &T::page_selection),
                      required("selectedPageCount", &T::selected_page_count));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::RunStartedDetails> {
  using T = velmora::pdf_runs::RunStartedDetails;
  static constexpr std::string_view name = "RunStartedDetails";
  // Table order does not decide the output order. With keys in byte order this record comes out as
  // chunkSize, mode, ownerSessionId, requestedPageCount, requestedPages; the last two are in that
  // order because a capital C sorts before a small s.
  static constexpr auto fields =
      std::make_tuple(required("mode", &T::mode), required("requestedPages", &T::requested_pages),
                      required("requestedPageCount", &T::requested_page_count), required("chunkSize", &T::chunk_size),
                      required("ownerSessionId", &T::owner_session_id));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::ChunkStartedDetails> {
  using T = velmora::pdf_runs::ChunkStartedDetails;
  static constexpr std::string_view name = "ChunkStartedDetails";
  static constexpr auto fields = std::make_tuple(
      required("chunkIndex", &T::chunk_index), required("pages", &T::pages), required("pageCount", &T::page_count),
      required("completedBefore", &T::completed_before), required("totalPagesToProcess", &T::total_pages_to_process));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::ChunkEndedDetails> {
  using T = velmora::pdf_runs::ChunkEndedDetails;
  static constexpr std::string_view name = "ChunkEndedDetails";
  // when_set drops the key for a cancelled chunk, so a reader must test whether "error" is
  // present.
  static constexpr auto fields = std::make_tuple(required("chunkIndex", &T::chunk_index), required("pages", &T::pages),
                                                 when_set("error", &T::error));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::PageCommittedDetails> {
  using T = velmora::pdf_runs::PageCommittedDetails;
  static constexpr std::string_view name = "PageCommittedDetails";
  // Two kinds of empty field meet here: noTextReason uses when_set and disappears, whereas
  // outputBytes and translatedPdfPath are declared with optional.
  static constexpr auto fields = std::make_tuple(
      required("fallbackUnitCount", &T::fallback_unit_count), when_set("noTextReason", &T::no_text_reason),
      optional("outputBytes", &T::output_bytes), required("resultKind", &T::result_kind),
      required("sourceChars", &T::source_chars), required("sourceUnitCount", &T::source_unit_count),
      required("translatedChars", &T::translated_chars), optional("translatedPdfPath", &T::translated_pdf_path),
      required("translatedUnitCount", &T::translated_unit_count));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::PageRejectedDetails> {
  using T = velmora::pdf_runs::PageRejectedDetails;
  static constexpr std::string_view name = "PageRejectedDetails";
  static constexpr auto fields = std::make_tuple(
      required("emptyTranslationCount", &T::empty_translation_count), required("engineStatus", &T::engine_status),
      required("error", &T::error), required("placeholderMismatchCount", &T::placeholder_mismatch_count),
      required("sourceChars", &T::source_chars), required("sourceUnitCount", &T::source_unit_count),
      required("translatedChars", &T::translated_chars), required("translatedUnitCount", &T::translated_unit_count));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::RunFinishedDetails> {
  using T = velmora::pdf_runs::RunFinishedDetails;
  static constexpr std::string_view name = "RunFinishedDetails";
  // durationsMs and rwkv are nested records, converted through the tables of their own types, so
  // their inner keys are not set here.
  static constexpr auto fields = std::make_tuple(
      required("durationsMs", &T::durations_ms), required("invocationCount", &T::invocation_count),
      required("pageSelection", &T::page_selection), required("pagesFailed", &T::pages_failed),
      required("pagesRequested", &T::pages_requested), required("pagesTranslated", &T::pages_translated),
      required("preparedCacheHits", &T::prepared_cache_hits), required("renderCallCount", &T::render_call_count),
      required("rwkv", &T::rwkv), required("sourceLang", &T::source_lang), required("status", &T::status));
};

template <>
struct velmora::json::RecordTraits<velmora::pdf_runs::ChunkCompletedDetails> {
  using T = velmora::pdf_runs::ChunkCompletedDetails;
  static constexpr std::string_view name = "ChunkCompletedDetails";
  // The queue peaks are merged into this same object afterwards, so a key added here must differ
  // from theirs.
  static constexpr auto fields = std::make_tuple(
      required("chunkIndex", &T::chunk_index), required("pages", &T::pages), required("warmupMs", &T::warmup_ms),
      required("prepareCacheHit", &T::prepare_cache_hit), required("prepareCacheTier", &T::prepare_cache_tier),
      required("prepareTimingsMs", &T::prepare_timings_ms), required("renderMs", &T::render_ms),
      required("renderCallCount", &T::render_call_count), required("processMs", &T::process_ms),
      required("rwkv", &T::rwkv));
};
