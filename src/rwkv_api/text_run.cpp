#include "rwkv_api/text_run.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "platform/try.h"
#include "platform/unicode.h"
#include "rwkv_api/lightning_client.h"
#include "rwkv_api/run_steps.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/job_work.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::rwkv_api {

namespace {

using Result = std::expected<RwkvTranslationRunSnapshot, std::string>;

// The registered part of a run: its batches, from the first to the answer.
class TextRun {
 public:
  TextRun(RwkvTranslationRunRegistry& registry, const RwkvTranslationRunStartRequest& request,
          RunTranslationWriter& writer, std::vector<jobs::Segment> pending, CancelFlag cancel)
      : registry_(registry),
        r_(request),
        writer_(writer),
        pending_(std::move(pending)),
        cancel_(std::move(cancel)),
        source_lang_(request.source_lang.value_or("en")),
        log_context_("lightning-run:" + request.run_id + ":" + request.job_id + ":" + request.translation_file_id) {}

  Result run() {
    for (std::size_t first = 0; first < pending_.size(); first += r_.batch_size) {
      if (cancel_->load()) return stop({});
      const std::size_t last = std::min(pending_.size(), first + r_.batch_size);
      const std::span<const jobs::Segment> batch(pending_.data() + first, last - first);
      std::vector<std::string> ids, texts;
      ids.reserve(batch.size());
      texts.reserve(batch.size());
      for (const jobs::Segment& s : batch) {
        ids.push_back(s.id);
        texts.push_back(s.source_text);
      }

      VELMORA_TRY_ASSIGN(auto before, writer_.mark_translating(ids));
      VELMORA_TRY(registry_.note_batch_begun(r_.run_id, std::move(before.translation_file), std::move(before.change)));

      const RwkvApiResult result = send_rwkv_api_batch(
          LightningCall{.base_url = r_.base_url,
                        .endpoint = r_.endpoint,
                        .internal_token = r_.internal_token,
                        .body_password = r_.body_password,
                        .source_lang = source_lang_,
                        .target_lang = r_.target_lang,
                        .texts = texts,
                        .timeout_ms = r_.timeout_ms,
                        .log_context = log_context_},
          cancel_.get());
      // A stop wins over whatever the batch brought back.
      if (cancel_->load()) return stop(ids);

      std::optional<std::string> error;
      if (!result.ok) {
        error = result.message;
      } else if (result.translations.size() != ids.size()) {
        error = "RWKV API 返回 " + std::to_string(result.translations.size()) + " 条译文，但本批有 " +
                std::to_string(ids.size()) + " 条文本。";
      }
      if (error) {
        failed_.insert(failed_.end(), ids.begin(), ids.end());
        VELMORA_TRY_ASSIGN(auto after, writer_.fail(ids, *error));
        return registry_.fail_run_batch(r_.run_id, failed_, *error, std::move(after.translation_file),
                                        std::move(after.segments));
      }
      completed_.insert(completed_.end(), ids.begin(), ids.end());
      VELMORA_TRY_ASSIGN(auto after, writer_.apply(ids, result.translations, r_.run_id));
      VELMORA_TRY(registry_.note_batch_completed(r_.run_id, ids, std::move(after.translation_file),
                                                 std::move(after.change)));
    }
    // The record as the end wrote it (its own time), so the last poll shows what is stored.
    VELMORA_TRY_ASSIGN(auto record, writer_.finish());
    VELMORA_TRY(registry_.note_batch_completed(r_.run_id, {}, std::move(record), {}));
    return registry_.complete_translation_run(r_.run_id, completed_, failed_);
  }

 private:
  Result stop(std::span<const std::string> in_flight) {
    VELMORA_TRY_ASSIGN(auto stored, writer_.put_back(in_flight));
    return registry_.mark_run_stopped(r_.run_id, std::move(stored.translation_file), std::move(stored.segments));
  }

  RwkvTranslationRunRegistry& registry_;
  const RwkvTranslationRunStartRequest& r_;
  RunTranslationWriter& writer_;
  std::vector<jobs::Segment> pending_;
  CancelFlag cancel_;
  std::string source_lang_;
  std::string log_context_;
  std::vector<std::string> completed_;
  std::vector<std::string> failed_;
};

}  // namespace

Result start_rwkv_translation_run(const app::AppHandle& app, RwkvTranslationRunRegistry& registry,
                                  const RwkvTranslationRunStartRequest& r) {
  if (unicode::is_blank(r.run_id)) return std::unexpected(std::string("翻译运行 id 不能为空。"));
  if (r.batch_size == 0) return std::unexpected(std::string("翻译批次大小必须大于 0。"));

  VELMORA_TRY_ASSIGN(const auto jobs_dir, jobs::resolve_jobs_dir(app));
  VELMORA_TRY_ASSIGN(auto job_dir, jobs::resolve_job_dir(jobs_dir, r.job_id));
  VELMORA_TRY_ASSIGN(const auto segments, jobs::read_segments_json(job_dir / jobs::kSegmentsFileName));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Deleting the job or resetting the data stops the run as its cancel command does; released
  // after the writer's last write.
  const jobs::JobWorkClaim work(job_dir, [cancel] { cancel->store(true); });
  // Reads the entries and, every start, recounts and rewrites the file once, also with nothing
  // to do.
  VELMORA_TRY_ASSIGN(auto started, RunTranslationWriter::start(job_dir, r.translation_file_id));
  auto& [writer, stored] = started;

  const SegmentIdSet requested = collect_segment_id_set(r.source_segment_ids);
  std::vector<jobs::Segment> pending = collect_pending_segments(segments, requested, writer.entries());
  writer.remember_selection(pending);

  RwkvTranslationRunSnapshot snapshot;
  snapshot.run_id = r.run_id;
  snapshot.job_id = r.job_id;
  snapshot.translation_file_id = r.translation_file_id;
  snapshot.state = RwkvTranslationRunState::Running;
  snapshot.message = std::string(pending.empty() ? kNothingToTranslateMessage : kRunStartedMessage);
  snapshot.translation_file = std::move(stored.translation_file);
  snapshot.segments = std::move(stored.segments);
  VELMORA_TRY(registry.note_run_registered(std::move(snapshot), cancel));

  Result result = pending.empty()
                      ? registry.complete_run_without_work(r.run_id)
                      : TextRun(registry, r, writer, std::move(pending), cancel).run();
  if (!result) {
    // Best effort: the entry would otherwise keep showing its last state.
    (void)registry.fail_translation_run(r.run_id, result.error());
  }
  return result;
}

}  // namespace velmora::rwkv_api
