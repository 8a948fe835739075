/*
 * Carries a text translation run from its start request to its final snapshot. The pending
 * segments are cut into batches and handed one batch at a time to a translator callback, which
 * knows the provider while the loop does not. Each batch step changes the translation file through
 * the writer first and then passes the returned record and changes to the registry, so the
 * registry does not run ahead of the file. prepare() has to come first, because it creates the
 * writer and the cancel flag that the later steps dereference. The caller passes the ending
 * through finish(), so an error from any step also reaches the registry entry.
 */
#include "rwkv_api/text_run.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "commands/process_log.h"
#include "platform/try.h"
#include "platform/unicode.h"
#include "rwkv_api/lightning_client.h"
#include "velmora_jobs/store/app_store.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::rwkv_api {

// A size of 0 is raised to 1, since otherwise the division would be by zero and the loop would
// never advance. Ten segments at size 4 reserve (10 + 3) / 4 = 3 batches and fill them with 4, 4
// and 2 pointers. The pointers refer to the caller's segments, so that storage must stay in place
// while the batches are used.
SegmentBatches fixed_size_batches(std::span<const jobs::Segment> segments, std::size_t batch_size) {
  batch_size = std::max<std::size_t>(batch_size, 1);
  SegmentBatches batches;
  batches.reserve((segments.size() + batch_size - 1) / batch_size);
  for (std::size_t first = 0; first < segments.size(); first += batch_size) {
    const std::size_t last = std::min(segments.size(), first + batch_size);
    auto& batch = batches.emplace_back();
    batch.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) batch.push_back(&segments[i]);
  }
  return batches;
}

std::expected<TextRun, std::string> TextRun::prepare(const commands::AppHandle& app,
                                                     RwkvTranslationRunRegistry& registry,
                                                     const TextRunTarget& target) {
  // The trimmed id serves only this test; the id is used as given everywhere else.
  if (unicode::is_blank(target.run_id)) return std::unexpected(std::string("翻译运行 id 不能为空。"));

  TextRun run(registry, std::string(target.run_id));
  run.environment_ = &app.environment();
  const jobs::StoreEnvironment store = jobs::app_store(app);
  VELMORA_TRY_ASSIGN(const auto jobs_dir, jobs::resolve_jobs_dir(app));
  VELMORA_TRY_ASSIGN(const auto job_dir, jobs::resolve_job_dir(jobs_dir, target.job_id));
  VELMORA_TRY_ASSIGN(const auto segments, jobs::read_segments_json(job_dir / jobs::kSegmentsFileName, store.tables));
  // The flag is shared, not owned by the run alone: the work claim's callback and the registry
  // entry each hold it too, so either can set it wherever the TextRun has been moved.
  run.cancel_ = std::make_shared<std::atomic<bool>>(false);
  // Deleting the job or resetting the data stops the run as its cancel command does.
  run.work_ = jobs::JobWorkClaim(store.tables, job_dir, [cancel = run.cancel_] { cancel->store(true); });
  // Reads the entries and, every start, recounts and rewrites the file once, also with nothing
  // to do.
  VELMORA_TRY_ASSIGN(auto started, RunTranslationWriter::start(job_dir, target.translation_file_id, store));
  run.writer_.emplace(std::move(started.first));
  PersistedTranslation stored = std::move(started.second);

  const SegmentIdSet requested = collect_segment_id_set(target.source_segment_ids);
  // Selection uses the entries as start() left them, after leftovers of a dead run were settled.
  // The same pending list is then remembered, because mark_translating() compares against it and
  // fail() and put_back() restore from it.
  run.pending_ = collect_pending_segments(segments, requested, run.writer_->entries());
  run.writer_->remember_selection(run.pending_);
  run.source_lang_ = std::string(target.source_lang.value_or("en"));

  RwkvTranslationRunSnapshot snapshot;
  snapshot.run_id = run.run_id_;
  snapshot.job_id = std::string(target.job_id);
  snapshot.translation_file_id = std::string(target.translation_file_id);
  snapshot.state = RwkvTranslationRunState::Running;
  snapshot.message = std::string(run.pending_.empty() ? kNothingToTranslateMessage : kRunStartedMessage);
  snapshot.translation_file = std::move(stored.translation_file);
  snapshot.segments = std::move(stored.segments);
  // Registration is the last step that can fail, so an earlier error leaves no entry behind that
  // would have to be closed.
  VELMORA_TRY(registry.note_run_registered(std::move(snapshot), run.cancel_));
  return run;
}

RunResult TextRun::complete_without_work() { return registry_->complete_run_without_work(run_id_); }

// The file is put back before the registry entry is marked stopped. If that write fails, the error
// is returned with the entry still unmarked, and finish() then closes it as failed.
RunResult TextRun::stop(std::span<const std::string> in_flight_ids) {
  VELMORA_TRY_ASSIGN(auto stored, writer_->put_back(in_flight_ids));
  return registry_->mark_run_stopped(run_id_, std::move(stored.translation_file), std::move(stored.segments));
}

RunResult TextRun::fail(std::string_view message) { return registry_->fail_translation_run(run_id_, message); }

// A failed batch normally arrives here as a snapshot, since fail_run_batch() has already ended the
// entry, and passes through untouched. Only an error text triggers the extra registry call, whose
// own result is dropped so that the first error is the one answered.
RunResult TextRun::finish(RunResult result) {
  // Best effort, as the run's own failure is the answer: the entry would otherwise keep showing
  // its last state.
  if (!result) (void)registry_->fail_translation_run(run_id_, result.error());
  return result;
}

RunResult TextRun::run_batches(const SegmentBatches& batches, const TextRunKind& kind,
                               const BatchTranslator& translate) {
  const auto trace = [&](const std::string& line) {
    if (!kind.trace_name.empty()) commands::log_line("[rwkv-cancel] " + std::string(kind.trace_name) + ": " + line);
  };
  for (std::size_t i = 0; i < batches.size(); ++i) {
    // Nothing is in flight at this point, so stop() gets an empty list, and translations stored by
    // earlier batches stay.
    if (cancel_->load()) {
      trace("cancel before batch #" + std::to_string(i) + " (of " + std::to_string(batches.size()) + ")");
      return stop({});
    }
    std::vector<std::string> ids, texts;
    ids.reserve(batches[i].size());
    texts.reserve(batches[i].size());
    for (const jobs::Segment* s : batches[i]) {
      ids.push_back(s->id);
      texts.push_back(s->source_text);
    }

    // All ids of the batch are sent to the translator, even those whose entry was edited since
    // selection and is therefore not marked. The writer sorts that out when the answer returns.
    VELMORA_TRY_ASSIGN(auto before, writer_->mark_translating(ids));
    VELMORA_TRY(registry_->note_batch_begun(run_id_, std::move(before.translation_file), std::move(before.change)));

    const RwkvApiResult result = translate(texts);
    // A stop wins over whatever the batch brought back, even a full set of translations.
    if (cancel_->load()) {
      trace("cancel after batch #" + std::to_string(i) +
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
      // The answers that did arrive are kept: only the texts without one fail.
      std::vector<std::string> failing = ids;
      // The sizes must agree because arrived[k] belongs to ids[k]. With ids a, b, c and answers
      // for the first and third only, a and c are applied and b alone is left in the failing list.
      // If every answer arrived, the failing list is empty, yet the run still ends as failed.
      if (!result.ok && result.arrived.size() == ids.size()) {
        std::vector<std::string> arrived_ids, arrived_texts;
        failing.clear();
        for (std::size_t k = 0; k < ids.size(); ++k) {
          if (result.arrived[k]) {
            arrived_ids.push_back(ids[k]);
            arrived_texts.push_back(*result.arrived[k]);
          } else {
            failing.push_back(ids[k]);
          }
        }
        if (!arrived_ids.empty()) {
          completed_.insert(completed_.end(), arrived_ids.begin(), arrived_ids.end());
          VELMORA_TRY_ASSIGN(auto kept, writer_->apply(arrived_ids, arrived_texts, run_id_));
          VELMORA_TRY(registry_->note_batch_completed(run_id_, arrived_ids, std::move(kept.translation_file),
                                                      std::move(kept.change)));
        }
      }
      failed_.insert(failed_.end(), failing.begin(), failing.end());
      // The arrived answers were applied before this call, so the whole-list write inside fail()
      // already includes them, and so does the snapshot built from it.
      VELMORA_TRY_ASSIGN(auto after, writer_->fail(failing, *error));
      return registry_->fail_run_batch(run_id_, failed_, *error, failure_code(result),
                                       std::move(after.translation_file), std::move(after.segments));
    }
    // These are the ids the provider answered, which can include an entry that kept a user's edit
    // and only took the model's text into its history.
    completed_.insert(completed_.end(), ids.begin(), ids.end());
    VELMORA_TRY_ASSIGN(auto after, writer_->apply(ids, result.translations, run_id_));
    VELMORA_TRY(
        registry_->note_batch_completed(run_id_, ids, std::move(after.translation_file), std::move(after.change)));
  }
  // The flag is not looked at again: a stop asked for after the last batch's check comes too late.
  // The record as the end wrote it (its own time), so the last poll shows what is stored.
  VELMORA_TRY_ASSIGN(auto record, writer_->finish());
  VELMORA_TRY(registry_->note_batch_completed(run_id_, {}, std::move(record), {}));
  // Each path that adds to failed_ returns inside the loop, so this call adds no failed ids on the
  // way here.
  return registry_->complete_translation_run(run_id_, completed_, failed_);
}

RunResult start_rwkv_translation_run(const commands::AppHandle& app, RwkvTranslationRunRegistry& registry,
                                     const RwkvTranslationRunStartRequest& r) {
  // Both checks come before prepare(), so a refused request reads no job data and writes no file.
  // The batch size is refused here although fixed_size_batches() would accept 0 as 1.
  if (unicode::is_blank(r.run_id)) return std::unexpected(std::string("翻译运行 id 不能为空。"));
  if (r.batch_size == 0) return std::unexpected(std::string("翻译批次大小必须大于 0。"));

  auto prepared = TextRun::prepare(app, registry, TextRunTarget::of(r));
  // This error skips finish(), since prepare() hands out no run whose entry could be closed.
  if (!prepared) return std::unexpected(std::move(prepared).error());
  TextRun& run = *prepared;
  if (run.nothing_pending()) return run.finish(run.complete_without_work());

  const std::string context = "lightning-run:" + r.run_id + ":" + r.job_id + ":" + r.translation_file_id;
  // This kind stops without a trace line.
  const TextRunKind kind{.trace_name = {}, .mismatch_start = "RWKV API 返回 "};
  // The callback captures the request, the run and the log context by reference. That holds
  // because run_batches() makes its calls before it returns, while all three are still alive.
  return run.finish(
      run.run_batches(fixed_size_batches(run.pending(), r.batch_size), kind, [&](std::span<const std::string> texts) {
        return send_rwkv_api_batch(LightningCall{.base_url = r.base_url,
                                                 .endpoint = r.endpoint,
                                                 .internal_token = r.internal_token,
                                                 .body_password = r.body_password,
                                                 .source_lang = run.source_lang(),
                                                 .target_lang = r.target_lang,
                                                 .texts = texts,
                                                 .timeout_ms = r.timeout_ms,
                                                 .log_context = context,
                                                 .environment = &run.environment(),
                                                 .guards = app_endpoint_guards(app)},
                                   run.cancel_flag());
      }));
}

}  // namespace velmora::rwkv_api
