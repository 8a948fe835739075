// worker_state.h: the shared state of the PDF engine worker, its status and the two events.
//
// `WorkerState` holds the slot of the running worker, the status the front end shows, the ids
// of the jobs whose prepared layouts the worker holds, and the stop flag. Lock rules:
// - the slot has a lock of its own (`lock_slot`) that whoever starts, uses or stops the worker
//   holds for the whole operation, across waits of up to minutes (a start's handshake, a job);
//   it belongs to no thread, so a guard may be released on another thread than took it;
// - the status and the ready job ids each have a short lock, held only to copy or replace the
//   value and never while waiting, so the status commands never wait for a start or a job;
// - the stop flag is one atomic value.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/state_store.h"
#include "platform/environment.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "platform/mutex.h"
#include "pdf_pages/worker_exchange.h"

namespace velmora::commands {
class AppHandle;
}

namespace velmora::managed_pdf2zh {

inline constexpr std::string_view kWorkerStatusEvent = "velmora-pdf2zh-worker-status";
inline constexpr std::string_view kPrepareCacheStatusEvent = "velmora-pdf2zh-prepare-cache-status";

// "idle", "not-installed", "starting", "ready", "translating" or "failed". All six keys are
// always written; an absent value as null.
struct Pdf2zhWorkerStatus {
  std::string state = "idle";
  std::optional<std::string> message;
  std::optional<std::uint64_t> import_ms;
  std::optional<std::uint32_t> warmup_step;
  std::optional<std::uint32_t> warmup_total_steps;
  std::optional<std::string> warmup_label;

  bool operator==(const Pdf2zhWorkerStatus&) const = default;
};

struct Pdf2zhPrepareCacheStatus {
  std::vector<std::string> ready_job_ids;
};

class WorkerProcess;  // worker_process.h

class WorkerState {
 public:
  WorkerState();
  ~WorkerState();
  WorkerState(const WorkerState&) = delete;
  WorkerState& operator=(const WorkerState&) = delete;

  // The held slot. Movable; releasing (or destroying) it lets the next waiter in.
  class SlotGuard {
   public:
    SlotGuard(SlotGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    SlotGuard& operator=(SlotGuard&&) = delete;
    ~SlotGuard() { release(); }
    // The running worker, or null when none runs. REQUIRES: not released.
    std::unique_ptr<WorkerProcess>& worker();
    void release();

   private:
    friend class WorkerState;
    explicit SlotGuard(WorkerState* state) : state_(state) {}
    WorkerState* state_;
  };

  // Waits until the slot is free and takes it.
  SlotGuard lock_slot();

  // Set by the stop and by the local data reset (first), never cleared: from then on no
  // background start or prewarm happens.
  std::atomic<bool> stop_requested{false};

  Pdf2zhWorkerStatus status() const;
  void store_status(Pdf2zhWorkerStatus status);
  std::vector<std::string> ready_job_ids() const;
  void store_ready_job_ids(std::vector<std::string> ids);

  // Failed starts, counted: a job that waited for the slot while a start failed takes that
  // failure rather than waiting out a second start of a worker that never gets ready.
  void note_start_failure(std::string message);
  std::uint64_t start_failures() const;
  // The last failure's message when a start failed since start_failures() read `count`.
  std::optional<std::string> start_failure_since(std::uint64_t count) const;

 private:
  platform::Mutex slot_mutex_;
  std::condition_variable slot_free_;
  bool slot_held_ GUARDED_BY(slot_mutex_) = false;
  std::unique_ptr<WorkerProcess> worker_;   // only touched through a SlotGuard

  mutable platform::Mutex status_mutex_;
  Pdf2zhWorkerStatus status_ GUARDED_BY(status_mutex_);
  mutable platform::Mutex ready_mutex_;
  std::vector<std::string> ready_job_ids_ GUARDED_BY(ready_mutex_);
  mutable platform::Mutex failure_mutex_;
  std::uint64_t start_failures_ GUARDED_BY(failure_mutex_) = 0;
  std::string last_start_failure_ GUARDED_BY(failure_mutex_);
};

// Store, then announce: the status with these values and no warm-up fields. The event carries
// the new value also when no `WorkerState` is registered. Never fails.
void set_pdf2zh_worker_status(commands::AppHandle& app, std::string_view state, std::optional<std::string> message,
                              std::optional<std::uint64_t> import_ms);
// "starting" with the three warm-up fields.
void emit_pdf2zh_worker_warmup(commands::AppHandle& app, std::uint32_t step, std::uint32_t total_steps,
                               std::string label);
// Stores a copy of `job_ids` (order kept) and announces {readyJobIds}.
void update_pdf2zh_prepare_cache_status(commands::AppHandle& app, std::vector<std::string> job_ids);

// What the two status commands answer: copies, never waiting for the slot.
Pdf2zhWorkerStatus get_pdf2zh_worker_status(const WorkerState& state);
Pdf2zhPrepareCacheStatus get_pdf2zh_prepare_cache_status(const WorkerState& state);

// VELMORA_PDF_DIAGNOSTICS, read at every call: trimmed, ASCII case ignored, "1", "on", "yes" or
// "true" is on; absent, not Unicode, or anything else is off.
bool pdf_diagnostics_enabled(const platform::Environment& env);

// {total, fontAssets, prepareDocument, layout, unitCollection, other, cacheReset}.
json::Value serialize_pdf_prepare_timings(const pdf_pages::PdfPrepareTimings& timings);

// Sets the stop flag, waits for the slot, and kills the running worker if there is one: then
// "idle" and an empty prepare-cache list. True when a worker was stopped; false when none ran
// or `WorkerState` is not registered. Never fails.
bool stop_pdf2zh_worker(commands::AppHandle& app);

// Its key among the application's shared states (one object, built at start-up).
inline constexpr commands::StateKey<WorkerState> kWorkerState{"WorkerState"};

}  // namespace velmora::managed_pdf2zh

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhWorkerStatus> {
  using T = velmora::managed_pdf2zh::Pdf2zhWorkerStatus;
  static constexpr std::string_view name = "Pdf2zhWorkerStatus";
  static constexpr auto fields =
      std::make_tuple(required("state", &T::state), optional("message", &T::message),
                      optional("importMs", &T::import_ms), optional("warmupStep", &T::warmup_step),
                      optional("warmupTotalSteps", &T::warmup_total_steps), optional("warmupLabel", &T::warmup_label));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhPrepareCacheStatus> {
  using T = velmora::managed_pdf2zh::Pdf2zhPrepareCacheStatus;
  static constexpr std::string_view name = "Pdf2zhPrepareCacheStatus";
  static constexpr auto fields = std::make_tuple(required("readyJobIds", &T::ready_job_ids));
};
