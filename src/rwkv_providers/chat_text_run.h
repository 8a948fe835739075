// chat_text_run.h: what the llama.cpp run and the batch-chat run share: reading the job,
// selecting the pending segments, the first write and the registration, and the batch loop that
// marks, translates, writes and reports one batch after the other.
//
// A run is one task; it holds no lock of its own and reads its cancel flag (shared with its
// registry entry) without one. Every error text after registration marks the entry failed first
// (best effort), so a polling front end never sees "running" forever.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"
#include "rwkv_api/api_result.h"
#include "rwkv_api/request_records.h"
#include "rwkv_api/run_registry.h"
#include "rwkv_api/run_steps.h"
#include "velmora_jobs/records/segment.h"
#include "velmora_jobs/records/translation_segment.h"
#include "velmora_jobs/store/job_work.h"

namespace velmora::rwkv_providers {

using RunResult = std::expected<rwkv_api::RwkvTranslationRunSnapshot, std::string>;
// Translates one batch's source texts, in order, watching the run's cancel flag.
using BatchTranslator = std::function<rwkv_api::RwkvApiResult(std::span<const std::string> texts)>;

struct ChatRunKind {
  std::string_view trace_name;      // in the "[rwkv-cancel] <name>: ..." lines
  std::string_view mismatch_start;  // "<start><k> 条译文，但本批有 <m> 条文本。"
};

class ChatTextRun {
 public:
  // Checks the run id, reads the job's segments and the translation file's entries, selects the
  // pending segments, writes the file once and registers the run (message "翻译运行已开始。", or
  // "没有需要翻译的文本。" when nothing is pending). Fails, with nothing registered, with the first
  // failing step's text.
  static std::expected<ChatTextRun, std::string> prepare(const app::AppHandle& app,
                                                         rwkv_api::RwkvTranslationRunRegistry& registry,
                                                         const rwkv_api::ChatRunStartFields& request);

  bool nothing_pending() const { return pending_.empty(); }
  bool cancel_requested() const { return cancel_->load(); }
  const std::atomic<bool>* cancel_flag() const { return cancel_.get(); }
  // `sourceLang`, or "en" when it was not given.
  const std::string& source_lang() const { return source_lang_; }
  std::span<const jobs::Segment> pending() const { return pending_; }

  RunResult complete_without_work();
  // Puts `in_flight_ids` back to "pending", writes the list and marks the run Cancelled.
  RunResult stop(std::span<const std::string> in_flight_ids);
  RunResult fail(std::string_view message);

  // The batch loop over `batches` (pointers into pending()); ends with the registry operation
  // that ended the run.
  RunResult run_batches(const std::vector<std::vector<const jobs::Segment*>>& batches, const ChatRunKind& kind,
                        const BatchTranslator& translate);

  // Marks the entry failed when `result` is an error text (see above), and passes it on.
  RunResult finish(RunResult result);

 private:
  ChatTextRun(rwkv_api::RwkvTranslationRunRegistry& registry, const rwkv_api::ChatRunStartFields& request)
      : registry_(&registry), r_(&request) {}

  rwkv_api::RwkvTranslationRunRegistry* registry_;
  const rwkv_api::ChatRunStartFields* r_;
  std::filesystem::path job_dir_;
  jobs::JobWorkClaim work_;  // outlives the writer: released after the last write
  std::optional<rwkv_api::RunTranslationWriter> writer_;
  std::vector<jobs::Segment> pending_;
  rwkv_api::CancelFlag cancel_;
  std::string source_lang_;
  std::vector<std::string> completed_;
  std::vector<std::string> failed_;
};

// One "[rwkv-cancel] ..." line and a line feed to standard error (the process log).
void write_cancel_trace(std::string_view line);

}  // namespace velmora::rwkv_providers
