/*
 * Holds the state of translation runs in memory and answers polls, progress reports and stop
 * requests with copies of it. A run is registered first, since every later change looks its entry
 * up by run id. Operations that answer with a snapshot go through with_entry, those that answer
 * success or an error through change_entry, which spares the copy; cancel does its own lookup
 * because it also traces and sets the flag shared with the run. They all hold one lock and share
 * unusable_, which an exception under the lock sets and which then makes each of them fail.
 * Stopping with a list to save writes the files first and takes the lock afterwards.
 */
#include "rwkv_api/run_registry.h"

#include <algorithm>

#include <unordered_set>
#include <utility>

#include "commands/process_log.h"
#include "platform/json/writer.h"
#include "rwkv_api/run_steps.h"

namespace velmora::rwkv_api {

namespace {

using State = RwkvTranslationRunState;

void write_ids(json::Writer& w, const std::vector<std::string>& ids) {
  w.begin_array();
  for (const std::string& id : ids) w.string(id);
  w.end_array();
}

// Makes strings the snapshot owns, since the span belongs to the caller and the entry outlives the
// call.
std::vector<std::string> copy_ids(std::span<const std::string> ids) { return {ids.begin(), ids.end()}; }

}  // namespace

// The switch has no default, so a compiler can warn when a new state is left out; the last return
// serves values outside the enumeration.
std::string_view run_state_json_text(State state) {
  switch (state) {
    case State::Running: return "running";
    case State::Cancelling: return "cancelling";
    case State::Completed: return "completed";
    case State::Failed: return "failed";
    case State::Cancelled: return "cancelled";
  }
  return "running";
}

std::string_view run_state_trace_name(State state) {
  switch (state) {
    case State::Running: return "Running";
    case State::Cancelling: return "Cancelling";
    case State::Completed: return "Completed";
    case State::Failed: return "Failed";
    case State::Cancelled: return "Cancelled";
  }
  return "Running";
}

std::string serialize_translation_run_snapshot(const RwkvTranslationRunSnapshot& s) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("runId");
  w.string(s.run_id);
  w.key("jobId");
  w.string(s.job_id);
  w.key("translationFileId");
  w.string(s.translation_file_id);
  w.key("state");
  w.string(run_state_json_text(s.state));
  w.key("completedSegmentIds");
  write_ids(w, s.completed_segment_ids);
  w.key("failedSegmentIds");
  write_ids(w, s.failed_segment_ids);
  w.key("message");
  w.string(s.message);
  // A generic code is left out altogether, not written as null, so a reader has to treat a missing
  // key as "no specific error".
  if (s.error_code != commands::ErrorCode::Generic) {
    w.key("errorCode");
    w.string(commands::error_code_text(s.error_code));
  }
  w.key("translationFile");
  // The key is already written at this point, so an absent record still has to produce a value.
  if (s.translation_file) jobs::serialize_translation_file(w, *s.translation_file);
  else w.null();
  w.key("segments");
  if (s.segments) {
    w.begin_array();
    for (const jobs::TranslationSegment& segment : *s.segments) jobs::serialize_translation_segment(w, segment);
    w.end_array();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

// Self is deduced as const or non-const, which lets status() share this path with the operations
// that change the entry. The change works on the stored entry directly, without rollback: an
// exception thrown midway may leave it half changed, which is why the whole registry is then
// closed and not just this run.
template <class Self, class Change>
RwkvTranslationRunRegistry::Snapshot RwkvTranslationRunRegistry::with_entry(Self& self, std::string_view run_id,
                                                                            Change change) {
  platform::MutexLock lock(self.mutex_);
  if (self.unusable_) return std::unexpected(std::string(kRegistryLockMessage));
  try {
    // The map is looked up with a std::string, so a key is built first; a failure to allocate it
    // also ends in the catch below.
    auto it = self.entries_.find(std::string(run_id));
    if (it == self.entries_.end()) return std::unexpected(std::string(kRunNotFoundMessage));
    change(it->second);
    // The copy is made before the lock's destructor runs, so no other thread can change the entry
    // meanwhile. If copying throws, the registry becomes unusable even though the change itself
    // was complete.
    return it->second.snapshot;
  } catch (...) {
    // Broke down halfway through a change: nothing in the map can be trusted any more.
    self.unusable_ = true;
    return std::unexpected(std::string(kRegistryLockMessage));
  }
}

template <class Change>
std::expected<void, std::string> RwkvTranslationRunRegistry::change_entry(std::string_view run_id, Change change) {
  // Declared outside the inner block so that it is destroyed after the lock: freeing a long list
  // then doesn't hold up polls and cancels.
  std::vector<jobs::TranslationSegment> dropped;  // a replaced list, freed after the lock
  {
    platform::MutexLock lock(mutex_);
    if (unusable_) return std::unexpected(std::string(kRegistryLockMessage));
    try {
      auto it = entries_.find(std::string(run_id));
      if (it == entries_.end()) return std::unexpected(std::string(kRunNotFoundMessage));
      change(it->second, dropped);
    } catch (...) {
      unusable_ = true;
      return std::unexpected(std::string(kRegistryLockMessage));
    }
  }
  return {};
}

namespace {

// Brings the held list up to date in one of two ways: a whole list replaces it, and otherwise
// single entries are put in at their positions. When a whole list is given, the single entries are
// ignored.
void apply_list_change(std::optional<std::vector<jobs::TranslationSegment>>& list, RunListChange& change,
                       std::vector<jobs::TranslationSegment>& dropped) {
  if (change.whole) {
    // Swapping hands the old entries to the caller's vector, so the assignment below has nothing
    // left to free under the lock.
    if (list) dropped.swap(*list);
    list = std::move(*change.whole);
    return;
  }
  // Without a held list the positions refer to nothing, so the entries are dropped and the list
  // stays absent.
  if (!list) return;
  for (auto& [position, entry] : change.entries) {
    // A position past the end is skipped and the list doesn't grow: with 3 entries held, changes
    // at 1 and 3 replace the second entry and ignore the other.
    if (position < list->size()) (*list)[position] = std::move(entry);
  }
}

}  // namespace

std::expected<void, std::string> RwkvTranslationRunRegistry::note_batch_begun(std::string_view run_id,
                                                                              jobs::VelmoraTranslationFile file,
                                                                              RunListChange change) {
  // The file and the changes are moved out of this call's own parameters; the lambda runs at most
  // once, so capturing them by reference is enough.
  return change_entry(run_id, [&](Entry& e, std::vector<jobs::TranslationSegment>& dropped) {
    e.snapshot.state = State::Running;
    e.snapshot.message = "正在翻译当前批次。";
    e.snapshot.translation_file = std::move(file);
    apply_list_change(e.snapshot.segments, change, dropped);
  });
}

std::expected<void, std::string> RwkvTranslationRunRegistry::note_batch_completed(
    std::string_view run_id, std::span<const std::string> newly_completed, jobs::VelmoraTranslationFile file,
    RunListChange change) {
  return change_entry(run_id, [&](Entry& e, std::vector<jobs::TranslationSegment>& dropped) {
    auto& held = e.snapshot.completed_segment_ids;
    // Appends without looking for duplicates, so callers pass just the ids of this batch. With 40
    // ids held and 10 new ones, the message below reports 50.
    held.insert(held.end(), newly_completed.begin(), newly_completed.end());
    e.snapshot.message = "已完成 " + std::to_string(held.size()) + " 段。";
    e.snapshot.translation_file = std::move(file);
    apply_list_change(e.snapshot.segments, change, dropped);
  });
}

// Needs the lock held by the caller, and for as long as the returned pointer is used: another
// registration of the same id would overwrite the entry behind it. Rehashing an unordered_map
// doesn't move its elements, so registering other runs leaves the pointer valid.
std::expected<RwkvTranslationRunRegistry::Entry*, std::string> RwkvTranslationRunRegistry::insert_entry(
    RwkvTranslationRunSnapshot snapshot, CancelFlag cancel) {
  if (unusable_) return std::unexpected(std::string(kRegistryLockMessage));
  try {
    // The id is copied out first, because the next line moves the snapshot away and the map still
    // needs its key.
    std::string run_id = snapshot.run_id;
    Entry entry{std::move(snapshot), std::move(cancel)};
    // Whatever state and ids the caller filled in are reset, so a new run starts from zero and
    // note_batch_completed counts just its own segments.
    entry.snapshot.state = State::Running;
    entry.snapshot.completed_segment_ids.clear();
    entry.snapshot.failed_segment_ids.clear();
    auto [it, inserted] = entries_.insert_or_assign(std::move(run_id), std::move(entry));
    return &it->second;
  } catch (...) {
    unusable_ = true;
    return std::unexpected(std::string(kRegistryLockMessage));
  }
}

RwkvTranslationRunRegistry::Snapshot RwkvTranslationRunRegistry::register_translation_run(
    RwkvTranslationRunSnapshot snapshot, CancelFlag cancel) {
  platform::MutexLock lock(mutex_);
  auto entry = insert_entry(std::move(snapshot), std::move(cancel));
  if (!entry) return std::unexpected(std::move(entry).error());
  // insert_entry guards its own work only; this copy can throw as well, and has to close the
  // registry in the same way as elsewhere.
  try {
    return (*entry)->snapshot;
  } catch (...) {
    unusable_ = true;
    return std::unexpected(std::string(kRegistryLockMessage));
  }
}

// With no snapshot to copy after the insertion, nothing is left here that needs a try block of its
// own.
std::expected<void, std::string> RwkvTranslationRunRegistry::note_run_registered(RwkvTranslationRunSnapshot snapshot,
                                                                                 CancelFlag cancel) {
  platform::MutexLock lock(mutex_);
  auto entry = insert_entry(std::move(snapshot), std::move(cancel));
  if (!entry) return std::unexpected(std::move(entry).error());
  return {};
}

// Changes state and message alone; the id lists stay as registration left them unless a batch has
// been noted since.
RwkvTranslationRunRegistry::Snapshot RwkvTranslationRunRegistry::complete_run_without_work(std::string_view run_id) {
  return with_entry(*this, run_id, [](Entry& e) {
    e.snapshot.state = State::Completed;
    e.snapshot.message = std::string(kNothingToTranslateMessage);
  });
}

// For a failure not tied to a batch: the ids, file record, segments and error code stay as last
// stored, so a poll still shows the progress made before it.
RwkvTranslationRunRegistry::Snapshot RwkvTranslationRunRegistry::fail_translation_run(std::string_view run_id,
                                                                                      std::string_view error) {
  return with_entry(*this, run_id, [&](Entry& e) {
    e.snapshot.state = State::Failed;
    e.snapshot.message = std::string(error);
  });
}

RwkvTranslationRunRegistry::Snapshot RwkvTranslationRunRegistry::begin_run_batch(
    std::string_view run_id, jobs::VelmoraTranslationFile file, std::vector<jobs::TranslationSegment> segments) {
  return with_entry(*this, run_id, [&](Entry& e) {
    e.snapshot.state = State::Running;
    e.snapshot.message = "正在翻译当前批次。";
    e.snapshot.translation_file = std::move(file);
    e.snapshot.segments = std::move(segments);
  });
}

RwkvTranslationRunRegistry::Snapshot RwkvTranslationRunRegistry::complete_run_batch(
    std::string_view run_id, std::span<const std::string> completed_ids, jobs::VelmoraTranslationFile file,
    std::vector<jobs::TranslationSegment> segments) {
  // Here completed_ids is the full list so far and replaces the held one, whereas
  // note_batch_completed takes the new ids and appends them. Passing one batch's ids here would
  // lose the earlier ones.
  return with_entry(*this, run_id, [&](Entry& e) {
    e.snapshot.completed_segment_ids = copy_ids(completed_ids);
    e.snapshot.message = "已完成 " + std::to_string(completed_ids.size()) + " 段。";
    e.snapshot.translation_file = std::move(file);
    e.snapshot.segments = std::move(segments);
  });
}

RwkvTranslationRunRegistry::Snapshot RwkvTranslationRunRegistry::fail_run_batch(
    std::string_view run_id, std::span<const std::string> failed_ids, std::string_view error, commands::ErrorCode code,
    jobs::VelmoraTranslationFile file, std::vector<jobs::TranslationSegment> segments) {
  return with_entry(*this, run_id, [&](Entry& e) {
    e.snapshot.state = State::Failed;
    // Replaces the failed ids but leaves the completed ones, so the work of earlier batches stays
    // visible in the failed run.
    e.snapshot.failed_segment_ids = copy_ids(failed_ids);
    e.snapshot.message = std::string(error);
    e.snapshot.error_code = code;
    e.snapshot.translation_file = std::move(file);
    e.snapshot.segments = std::move(segments);
  });
}

// The two lists given replace what the batches gathered and so have to cover the whole run. The
// file record and segments remain those of the last batch.
RwkvTranslationRunRegistry::Snapshot RwkvTranslationRunRegistry::complete_translation_run(
    std::string_view run_id, std::vector<std::string> completed_ids, std::vector<std::string> failed_ids) {
  return with_entry(*this, run_id, [&](Entry& e) {
    e.snapshot.state = State::Completed;
    e.snapshot.completed_segment_ids = std::move(completed_ids);
    e.snapshot.failed_segment_ids = std::move(failed_ids);
    e.snapshot.message = "翻译运行完成。";
  });
}

RwkvTranslationRunRegistry::Snapshot RwkvTranslationRunRegistry::stop_translation_run(
    const std::filesystem::path& job_dir, std::string_view run_id, std::string_view translation_file_id,
    std::string_view target_lang, std::vector<jobs::TranslationSegment> segments,
    std::span<const std::string> in_flight_ids, const jobs::StoreEnvironment& env) {
  // Owned copies in a set keep the loop to one lookup per segment, however many ids are in flight.
  const std::unordered_set<std::string> in_flight(in_flight_ids.begin(), in_flight_ids.end());
  for (jobs::TranslationSegment& entry : segments) {
    // Entries outside the batch keep their status and text, so translations finished earlier in
    // the run survive the stop. The entries of the batch are reset whatever their status is.
    if (!in_flight.contains(entry.source_segment_id)) continue;
    entry.status = "pending";
    entry.translated_text.reset();
    entry.error.reset();
  }
  // The files are written before the lock is taken.
  auto persisted =
      persist_run_translation_segments(job_dir, translation_file_id, target_lang, std::move(segments), env);
  if (!persisted) return std::unexpected(std::move(persisted).error());
  // An unknown run id first shows up here, after the files were written; the caller then gets the
  // not-found message although the list is saved.
  return mark_run_stopped(run_id, std::move(persisted->translation_file), std::move(persisted->segments));
}

RwkvTranslationRunRegistry::Snapshot RwkvTranslationRunRegistry::mark_run_stopped(
    std::string_view run_id, jobs::VelmoraTranslationFile file, std::vector<jobs::TranslationSegment> segments) {
  return with_entry(*this, run_id, [&](Entry& e) {
    e.snapshot.state = State::Cancelled;
    e.snapshot.message = "翻译已停止，当前批次已恢复为待翻译。";
    e.snapshot.translation_file = std::move(file);
    e.snapshot.segments = std::move(segments);
  });
}

RwkvTranslationRunRegistry::Snapshot RwkvTranslationRunRegistry::status(std::string_view run_id) const {
  // The empty change leaves just lookup and copy. A failed copy still closes the registry, which a
  // const method can do because unusable_ is mutable.
  return with_entry(*this, run_id, [](const Entry&) {});
}

RwkvTranslationRunRegistry::Snapshot RwkvTranslationRunRegistry::cancel(std::string_view run_id) {
  platform::MutexLock lock(mutex_);
  if (unusable_) return std::unexpected(std::string(kRegistryLockMessage));
  try {
    auto it = entries_.find(std::string(run_id));
    if (it == entries_.end()) {
      commands::log_line("[rwkv-cancel] cancel_rwkv_translation_run: run_id=" + std::string(run_id) +
                         " NOT FOUND in registry");
      return std::unexpected(std::string(kRunNotFoundMessage));
    }
    Entry& e = it->second;
    // Traced before anything changes, so the line names the state the cancel found.
    commands::log_line("[rwkv-cancel] cancel_rwkv_translation_run: setting flag for run_id=" + std::string(run_id) +
                       " (was state=" + std::string(run_state_trace_name(e.snapshot.state)) + ")");
    // The flag is set whatever the state is, and an entry registered without a flag is tolerated.
    // The run shares this atomic and can read it without the registry's lock.
    if (e.cancel) e.cancel->exchange(true);
    // A finished run keeps its final state and message, and a second cancel finds Cancelling and
    // changes nothing more. The step to Cancelled is left to mark_run_stopped.
    if (e.snapshot.state == State::Running) {
      e.snapshot.state = State::Cancelling;
      e.snapshot.message = "正在停止翻译。";
    }
    return e.snapshot;
  } catch (...) {
    unusable_ = true;
    return std::unexpected(std::string(kRegistryLockMessage));
  }
}

// There is no way back: no operation here clears unusable_, so a test needs a new registry
// afterwards.
void RwkvTranslationRunRegistry::mark_lock_unusable_for_test() {
  platform::MutexLock lock(mutex_);
  unusable_ = true;
}

}  // namespace velmora::rwkv_api
