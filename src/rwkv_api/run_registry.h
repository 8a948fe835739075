// run_registry.h: the state of every text translation run since start-up, for polling and stop.
//
// One lock over a map from run id (exact bytes) to an entry: the run's snapshot and its cancel
// flag, shared with the run. The lock is held only for a lookup, an in-memory change and a copy;
// no file is written and no request is sent under it. Each operation returns a deep copy of the
// entry's snapshot after its change, or "翻译运行不存在。" for an unknown id, or
// "翻译运行状态锁不可用。" once an operation has broken down while holding the lock (from then on
// every call fails so, without touching the map). Entries are never removed; a new registration
// under the same id replaces the old one. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/command_error.h"
#include "commands/state_store.h"
#include "velmora_jobs/records/translation_file.h"
#include "velmora_jobs/records/translation_segment.h"
#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"
#include "platform/mutex.h"

namespace velmora::rwkv_api {

enum class RwkvTranslationRunState : std::uint8_t { Running, Cancelling, Completed, Failed, Cancelled };

// "running", "cancelling", "completed", "failed", "cancelled".
std::string_view run_state_json_text(RwkvTranslationRunState state);
// "Running", "Cancelling", ... as trace lines name them.
std::string_view run_state_trace_name(RwkvTranslationRunState state);

struct RwkvTranslationRunSnapshot {
  std::string run_id;
  std::string job_id;
  std::string translation_file_id;
  RwkvTranslationRunState state = RwkvTranslationRunState::Running;
  std::vector<std::string> completed_segment_ids;
  std::vector<std::string> failed_segment_ids;
  std::string message;
  // What the window decides on for a failed run; answered as "errorCode" only when not generic.
  commands::ErrorCode error_code = commands::ErrorCode::Generic;
  std::optional<jobs::VelmoraTranslationFile> translation_file;
  std::optional<std::vector<jobs::TranslationSegment>> segments;

  bool operator==(const RwkvTranslationRunSnapshot&) const = default;
};

// The compact JSON form: all nine keys in order, null for an absent file or list.
std::string serialize_translation_run_snapshot(const RwkvTranslationRunSnapshot& snapshot);

// What one step of a run changed in its segment list: the entries at these positions of the list
// the registry holds, or, after someone else wrote the file, the whole list again. A step hands
// over only what it touched, so a batch costs the registry what the batch holds.
struct RunListChange {
  std::vector<std::pair<std::size_t, jobs::TranslationSegment>> entries;
  std::optional<std::vector<jobs::TranslationSegment>> whole;
};

// Set only by the cancel command; never cleared.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kRunStartedMessage = "翻译运行已开始。";
inline constexpr std::string_view kNothingToTranslateMessage = "没有需要翻译的文本。";
inline constexpr std::string_view kRunNotFoundMessage = "翻译运行不存在。";
inline constexpr std::string_view kRegistryLockMessage = "翻译运行状态锁不可用。";

class RwkvTranslationRunRegistry {
 public:
  using Snapshot = std::expected<RwkvTranslationRunSnapshot, std::string>;

  RwkvTranslationRunRegistry() = default;
  RwkvTranslationRunRegistry(const RwkvTranslationRunRegistry&) = delete;
  RwkvTranslationRunRegistry& operator=(const RwkvTranslationRunRegistry&) = delete;

  // The run's operations, in the order a run calls them.
  // Inserts (or replaces) the entry of `snapshot.run_id`: state Running, both id lists empty,
  // the message as given, with a second reference to `cancel`.
  Snapshot register_translation_run(RwkvTranslationRunSnapshot snapshot, CancelFlag cancel);
  // The same for a run that needs no copy of the snapshot back.
  std::expected<void, std::string> note_run_registered(RwkvTranslationRunSnapshot snapshot, CancelFlag cancel);
  Snapshot complete_run_without_work(std::string_view run_id);
  Snapshot fail_translation_run(std::string_view run_id, std::string_view error);
  // The file record and list are taken over (callers move in what they no longer need).
  Snapshot begin_run_batch(std::string_view run_id, jobs::VelmoraTranslationFile file,
                           std::vector<jobs::TranslationSegment> segments);
  // Leaves the state as it is, so a stop asked for during a good batch stays Cancelling.
  Snapshot complete_run_batch(std::string_view run_id, std::span<const std::string> completed_ids,
                              jobs::VelmoraTranslationFile file, std::vector<jobs::TranslationSegment> segments);
  Snapshot fail_run_batch(std::string_view run_id, std::span<const std::string> failed_ids, std::string_view error,
                          commands::ErrorCode code, jobs::VelmoraTranslationFile file,
                          std::vector<jobs::TranslationSegment> segments);
  Snapshot complete_translation_run(std::string_view run_id, std::vector<std::string> completed_ids,
                                    std::vector<std::string> failed_ids);
  // Puts the entries of `in_flight_ids` back to "pending" in `segments`, writes the list through
  // persist_run_translation_segments before taking the lock, then marks the run Cancelled. A
  // failed write is answered with its message and leaves the entry as it was.
  Snapshot stop_translation_run(const std::filesystem::path& job_dir, std::string_view run_id,
                                std::string_view translation_file_id, std::string_view target_lang,
                                std::vector<jobs::TranslationSegment> segments,
                                std::span<const std::string> in_flight_ids, const jobs::StoreEnvironment& env);

  // begin_run_batch and complete_run_batch for a run that needs no copy of the snapshot back:
  // the same changes, answered with success or the same error texts, with the list changed in
  // place by `change` and `newly_completed` appended to the completed ids (the running total
  // then holds every id completed so far). A long run's list would otherwise be copied twice
  // for every batch.
  std::expected<void, std::string> note_batch_begun(std::string_view run_id, jobs::VelmoraTranslationFile file,
                                                    RunListChange change);
  std::expected<void, std::string> note_batch_completed(std::string_view run_id,
                                                        std::span<const std::string> newly_completed,
                                                        jobs::VelmoraTranslationFile file, RunListChange change);

  // The same end for a run that wrote its files itself (RunTranslationWriter::put_back): marks
  // the run Cancelled with the file and list as written.
  Snapshot mark_run_stopped(std::string_view run_id, jobs::VelmoraTranslationFile file,
                            std::vector<jobs::TranslationSegment> segments);

  // get_rwkv_translation_run_status: the entry's snapshot, unchanged.
  Snapshot status(std::string_view run_id) const;
  // cancel_rwkv_translation_run: sets the run's flag; Running becomes Cancelling. Writes one
  // "[rwkv-cancel] ..." trace line to standard error.
  Snapshot cancel(std::string_view run_id);

  // Test seam: behave as after an operation broke down while holding the lock.
  void mark_lock_unusable_for_test();

 private:
  struct Entry {
    RwkvTranslationRunSnapshot snapshot;
    CancelFlag cancel;
  };

  // Runs `change` on the entry of `run_id` under the lock and copies the snapshot.
  template <class Self, class Change>
  static Snapshot with_entry(Self& self, std::string_view run_id, Change change);
  // Inserts the entry; answers it, or the lock's message.
  std::expected<Entry*, std::string> insert_entry(RwkvTranslationRunSnapshot snapshot, CancelFlag cancel)
      REQUIRES(mutex_);
  // The same without the copy back.
  template <class Change>
  std::expected<void, std::string> change_entry(std::string_view run_id, Change change);

  mutable platform::Mutex mutex_;
  mutable bool unusable_ GUARDED_BY(mutex_) = false;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

// Its key among the application's shared states (one object, built at start-up).
inline constexpr commands::StateKey<RwkvTranslationRunRegistry> kRunRegistryState{"RwkvTranslationRunRegistry"};

}  // namespace velmora::rwkv_api
