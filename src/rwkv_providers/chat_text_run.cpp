#include "rwkv_providers/chat_text_run.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "platform/try.h"
#include "platform/unicode.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::rwkv_providers {

using rwkv_api::RwkvApiResult;

void write_cancel_trace(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::expected<ChatTextRun, std::string> ChatTextRun::prepare(const app::AppHandle& app,
                                                             rwkv_api::RwkvTranslationRunRegistry& registry,
                                                             const rwkv_api::ChatRunStartFields& r) {
  // The trimmed id serves only this test; the id is used as given everywhere else.
  if (unicode::is_blank(r.run_id)) return std::unexpected(std::string("翻译运行 id 不能为空。"));

  ChatTextRun run(registry, r);
  VELMORA_TRY_ASSIGN(const auto jobs_dir, jobs::resolve_jobs_dir(app));
  VELMORA_TRY_ASSIGN(run.job_dir_, jobs::resolve_job_dir(jobs_dir, r.job_id));
  VELMORA_TRY_ASSIGN(const auto segments, jobs::read_segments_json(run.job_dir_ / jobs::kSegmentsFileName));
  run.cancel_ = std::make_shared<std::atomic<bool>>(false);
  // Deleting the job or resetting the data stops the run as its cancel command does.
  run.work_ = jobs::JobWorkClaim(run.job_dir_, [cancel = run.cancel_] { cancel->store(true); });
  // Reads the entries and, every start, recounts and rewrites the file once, also with nothing
  // to do.
  VELMORA_TRY_ASSIGN(auto started, rwkv_api::RunTranslationWriter::start(run.job_dir_, r.translation_file_id));
  run.writer_.emplace(std::move(started.first));
  rwkv_api::PersistedTranslation stored = std::move(started.second);

  const rwkv_api::SegmentIdSet requested = rwkv_api::collect_segment_id_set(r.source_segment_ids);
  run.pending_ = rwkv_api::collect_pending_segments(segments, requested, run.writer_->entries());
  run.writer_->remember_selection(run.pending_);
  run.source_lang_ = r.source_lang.value_or("en");
  rwkv_api::RwkvTranslationRunSnapshot snapshot;
  snapshot.run_id = r.run_id;
  snapshot.job_id = r.job_id;
  snapshot.translation_file_id = r.translation_file_id;
  snapshot.message = std::string(run.pending_.empty() ? rwkv_api::kNothingToTranslateMessage
                                                      : rwkv_api::kRunStartedMessage);
  snapshot.translation_file = std::move(stored.translation_file);
  snapshot.segments = std::move(stored.segments);
  VELMORA_TRY(registry.note_run_registered(std::move(snapshot), run.cancel_));
  return run;
}

RunResult ChatTextRun::complete_without_work() { return registry_->complete_run_without_work(r_->run_id); }

RunResult ChatTextRun::stop(std::span<const std::string> in_flight_ids) {
  VELMORA_TRY_ASSIGN(auto stored, writer_->put_back(in_flight_ids));
  return registry_->mark_run_stopped(r_->run_id, std::move(stored.translation_file), std::move(stored.segments));
}

RunResult ChatTextRun::fail(std::string_view message) { return registry_->fail_translation_run(r_->run_id, message); }

RunResult ChatTextRun::finish(RunResult result) {
  // Best effort, as the run's own failure is the answer: the entry would otherwise keep showing
  // its last state.
  if (!result) (void)registry_->fail_translation_run(r_->run_id, result.error());
  return result;
}

RunResult ChatTextRun::run_batches(const std::vector<std::vector<const jobs::Segment*>>& batches,
                                   const ChatRunKind& kind, const BatchTranslator& translate) {
  const std::string prefix = "[rwkv-cancel] " + std::string(kind.trace_name) + ": ";
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (cancel_->load()) {
      write_cancel_trace(prefix + "cancel before batch #" + std::to_string(i) + " (of " +
                         std::to_string(batches.size()) + ")");
      return stop({});
    }
    std::vector<std::string> ids, texts;
    ids.reserve(batches[i].size());
    texts.reserve(batches[i].size());
    for (const jobs::Segment* s : batches[i]) {
      ids.push_back(s->id);
      texts.push_back(s->source_text);
    }

    VELMORA_TRY_ASSIGN(auto before, writer_->mark_translating(ids));
    VELMORA_TRY(registry_->note_batch_begun(r_->run_id, std::move(before.translation_file), std::move(before.change)));

    const RwkvApiResult result = translate(texts);
    // A stop wins over whatever the batch brought back, even a full set of translations.
    if (cancel_->load()) {
      write_cancel_trace(prefix + "cancel after batch #" + std::to_string(i) +
                         " translate_batch returned ok=" + (result.ok ? "true" : "false"));
      return stop(ids);
    }

    std::optional<std::string> error;
    if (!result.ok) {
      error = result.message;
    } else if (result.translations.size() != ids.size()) {
      error = std::string(kind.mismatch_start) + std::to_string(result.translations.size()) + " 条译文，但本批有 " +
              std::to_string(ids.size()) + " 条文本。";
    }
    if (error) {
      failed_.insert(failed_.end(), ids.begin(), ids.end());
      VELMORA_TRY_ASSIGN(auto after, writer_->fail(ids, *error));
      return registry_->fail_run_batch(r_->run_id, failed_, *error, after.translation_file, after.segments);
    }
    completed_.insert(completed_.end(), ids.begin(), ids.end());
    VELMORA_TRY_ASSIGN(auto after, writer_->apply(ids, result.translations, r_->run_id));
    VELMORA_TRY(registry_->note_batch_completed(r_->run_id, ids, std::move(after.translation_file), std::move(after.change)));
  }
  // The flag is not looked at again: a stop asked for after the last batch's check comes too late.
  // The record as the end wrote it (its own time), so the last poll shows what is stored.
  VELMORA_TRY_ASSIGN(auto record, writer_->finish());
  VELMORA_TRY(registry_->note_batch_completed(r_->run_id, {}, std::move(record), {}));
  return registry_->complete_translation_run(r_->run_id, completed_, failed_);
}

}  // namespace velmora::rwkv_providers
