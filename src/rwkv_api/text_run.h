// text_run.h: a text translation run: the asked-for segments of one job translated into one
// translation file, one batch after the other, rewriting the file after every change and
// reporting to the run's registry entry, which the front end polls and may stop.
//
// Every kind of run (the RWKV batch translation service here, the chat servers' runs above)
// is a TextRun: the same start, the same batch loop, the same ends. A kind brings only how it
// cuts its batches, its provider call for one batch and its texts (TextRunKind).
//
// A run answers when it has ended, with its final snapshot; the first failed batch ends it as
// failed (an answer, not an error), keeping the translations of that batch that did arrive
// (RwkvApiResult::arrived) and failing only the rest. An error text is answered only for a refused request, a
// failed read or write, or a failed registry operation; once the run is registered, finish()
// marks its entry failed first, so that a polling front end never sees "running" forever.
// A run is one task; it holds no lock of its own and reads its cancel flag (shared with its
// registry entry) without one.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"
#include "platform/environment.h"
#include "rwkv_api/api_result.h"
#include "rwkv_api/request_records.h"
#include "rwkv_api/run_registry.h"
#include "rwkv_api/run_steps.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/store/job_work.h"

namespace velmora::rwkv_api {

using RunResult = std::expected<RwkvTranslationRunSnapshot, std::string>;

// Batches of pointers into a run's pending segments, in order.
using SegmentBatches = std::vector<std::vector<const jobs::Segment*>>;

// Consecutive batches of `batch_size` (at least 1); the last holds what is left.
SegmentBatches fixed_size_batches(std::span<const jobs::Segment> segments, std::size_t batch_size);

// A provider's call for one batch: its source texts, in order, translated while watching the
// run's cancel flag. A failure comes back inside the result.
using BatchTranslator = std::function<RwkvApiResult(std::span<const std::string> texts)>;

struct TextRunKind {
  std::string_view trace_name;      // "[rwkv-cancel] <name>: ..." lines; empty for none
  std::string_view mismatch_start;  // "<start><k> 条译文，但本批有 <m> 条文本。"
};

// What every start request names: the run, the job, the translation file and the segments.
struct TextRunTarget {
  std::string_view run_id;
  std::string_view job_id;
  std::string_view translation_file_id;
  std::span<const std::string> source_segment_ids;
  std::optional<std::string_view> source_lang;

  template <class Request>
  static TextRunTarget of(const Request& r) {
    return {r.run_id, r.job_id, r.translation_file_id, r.source_segment_ids, r.source_lang};
  }
};

class TextRun {
 public:
  // Checks the run id, reads the job's segments and the translation file's entries, selects the
  // pending segments, writes the file once (also with nothing to do) and registers the run
  // (message "翻译运行已开始。", or "没有需要翻译的文本。" when nothing is pending). Fails, with
  // nothing registered, with the first failing step's text.
  static std::expected<TextRun, std::string> prepare(const commands::AppHandle& app,
                                                     RwkvTranslationRunRegistry& registry, const TextRunTarget& target);

  bool nothing_pending() const { return pending_.empty(); }
  bool cancel_requested() const { return cancel_->load(); }
  const std::atomic<bool>* cancel_flag() const { return cancel_.get(); }
  // `sourceLang`, or "en" when it was not given.
  const std::string& source_lang() const { return source_lang_; }
  // The app's environment, which the run's times and writes go through.
  const platform::Environment& environment() const { return *environment_; }
  std::span<const jobs::Segment> pending() const { return pending_; }

  RunResult complete_without_work();
  // Puts `in_flight_ids` back to "pending", writes the list and marks the run Cancelled.
  RunResult stop(std::span<const std::string> in_flight_ids);
  RunResult fail(std::string_view message);

  // The batch loop over `batches` (pointers into pending()): before each batch a stop; then
  // mark, translate, and a stop again (which wins over whatever came back), else write and
  // report the batch done or failed. Ends with the registry operation that ended the run.
  RunResult run_batches(const SegmentBatches& batches, const TextRunKind& kind, const BatchTranslator& translate);

  // Marks the entry failed when `result` is an error text (see above), and passes it on.
  RunResult finish(RunResult result);

 private:
  TextRun(RwkvTranslationRunRegistry& registry, std::string run_id)
      : registry_(&registry), run_id_(std::move(run_id)) {}

  RwkvTranslationRunRegistry* registry_;
  std::string run_id_;
  const platform::Environment* environment_ = &platform::process_environment();
  jobs::JobWorkClaim work_;  // outlives the writer: released after the last write
  std::optional<RunTranslationWriter> writer_;
  std::vector<jobs::Segment> pending_;
  CancelFlag cancel_;
  std::string source_lang_;
  std::vector<std::string> completed_;
  std::vector<std::string> failed_;
};

// The run over the RWKV batch translation service: fixed batches of `batchSize` (0 is
// refused with "翻译批次大小必须大于 0。"), each sent as one request.
RunResult start_rwkv_translation_run(const commands::AppHandle& app, RwkvTranslationRunRegistry& registry,
                                     const RwkvTranslationRunStartRequest& request);

}  // namespace velmora::rwkv_api
