// install_tracker.h: the shared record of one kind of installation, over its phase type: the
// progress of the latest installation (kept after it ends), the cancel flag of the one running,
// admission of at most one at a time, snapshots and the progress event. Each installer keeps
// one tracker, with its own texts and phases; the records' field tables live with it.
//
// Lock rule: one mutex guards the progress and the presence of the cancel flag. It is held only
// for short sections that wait on nothing, and never across an emit, a log line, a request or a
// file operation. The running installation reads its flag's value without the lock, through its
// lease, so a cancel request never waits for a download chunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "commands/app_handle.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/mutex.h"

namespace velmora::commands {

using InstallCancelFlag = std::shared_ptr<std::atomic<bool>>;

template <class Phase>
struct InstallProgress {
  Phase phase = Phase::Idle;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> source_url;  // credentials already redacted
  std::uint64_t speed_bytes_per_sec = 0;
  std::optional<std::string> started_at;
  std::string message;
  std::optional<std::string> last_error;

  bool operator==(const InstallProgress&) const = default;
};

template <class Phase>
struct InstallResult {
  bool ready = false;
  bool installed = false;
  Phase phase = Phase::Done;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> source_url;
  std::string message;
  std::string manifest_path;
};

// Tagged with the phase type only so that each installer's record keeps its own name.
template <class Phase>
struct InstallCancelResult {
  bool cancelled = false;
  std::string message;
};

// The field tables, in written key order; each installer's RecordTraits names its records.
template <class T>
constexpr auto install_progress_fields() {
  using json::optional;
  using json::required;
  return std::make_tuple(required("phase", &T::phase), required("bytesDone", &T::bytes_done),
                         required("bytesTotal", &T::bytes_total), optional("sourceUrl", &T::source_url),
                         required("speedBytesPerSec", &T::speed_bytes_per_sec), optional("startedAt", &T::started_at),
                         required("message", &T::message), optional("lastError", &T::last_error));
}

template <class T>
constexpr auto install_result_fields() {
  using json::optional;
  using json::required;
  return std::make_tuple(required("ready", &T::ready), required("installed", &T::installed),
                         required("phase", &T::phase), required("bytesDone", &T::bytes_done),
                         required("bytesTotal", &T::bytes_total), optional("sourceUrl", &T::source_url),
                         required("message", &T::message), required("manifestPath", &T::manifest_path));
}

template <class T>
constexpr auto install_cancel_result_fields() {
  return std::make_tuple(json::required("cancelled", &T::cancelled), json::required("message", &T::message));
}

// What differs between installers: the event, the texts, which phases count as running.
template <class Phase>
struct InstallTrackerTexts {
  std::string_view progress_event;
  std::string_view not_started;  // the initial progress's message
  std::string_view already_running;
  std::string_view cancel_requested;
  std::string_view nothing_to_cancel;
  bool (*running)(Phase) = nullptr;
};

template <class Phase>
class InstallTracker {
 public:
  using Progress = InstallProgress<Phase>;
  using CancelResult = InstallCancelResult<Phase>;

  // The running installation's hold on the tracker: its cancel flag stays registered (so a cancel
  // request reaches it) until the lease is destroyed or released. Move-only.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : tracker_(std::exchange(other.tracker_, nullptr)), flag_(std::move(other.flag_)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        tracker_ = std::exchange(other.tracker_, nullptr);
        flag_ = std::move(other.flag_);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    const InstallCancelFlag& flag() const { return flag_; }
    bool cancelled() const { return flag_->load(); }

    // Takes the flag away from the tracker now; a later cancel request finds nothing to cancel.
    void release() {
      if (tracker_ == nullptr) return;
      platform::MutexLock lock(tracker_->mutex_);
      if (tracker_->cancel_flag_ == flag_) tracker_->cancel_flag_.reset();
      tracker_ = nullptr;
    }

   private:
    friend class InstallTracker;
    Lease(InstallTracker& tracker, InstallCancelFlag flag) : tracker_(&tracker), flag_(std::move(flag)) {}
    InstallTracker* tracker_;
    InstallCancelFlag flag_;
  };

  explicit InstallTracker(InstallTrackerTexts<Phase> texts) : texts_(texts) {}
  InstallTracker(const InstallTracker&) = delete;
  InstallTracker& operator=(const InstallTracker&) = delete;

  // The not-started progress (phase idle), not stored.
  Progress initial() const {
    Progress p;
    p.message = std::string(texts_.not_started);
    return p;
  }

  // A copy of the progress, or the initial progress when there is none.
  Progress snapshot() const {
    platform::MutexLock lock(mutex_);
    return progress_ ? *progress_ : initial();
  }

  // The stored progress; empty until the first installation is admitted.
  std::optional<Progress> stored() const {
    platform::MutexLock lock(mutex_);
    return progress_;
  }

  // Replaces the stored progress.
  void store(Progress progress) {
    platform::MutexLock lock(mutex_);
    progress_ = std::move(progress);
  }

  // Whether the stored progress is in a running phase.
  bool running() const {
    platform::MutexLock lock(mutex_);
    return progress_ && texts_.running(progress_->phase);
  }

  // The registered cancel flag; empty while no installation holds a lease.
  InstallCancelFlag cancel_flag() const {
    platform::MutexLock lock(mutex_);
    return cancel_flag_;
  }

  // Changes the progress under the lock, starting from the initial one (then stored) when there
  // is none. Does not emit.
  template <class Change>
  void update(Change&& change) {
    platform::MutexLock lock(mutex_);
    if (!progress_) progress_ = initial();
    std::forward<Change>(change)(*progress_);
  }

  // Changes the progress only when one is stored and `pred` holds for it. Does not emit.
  template <class Pred, class Change>
  void update_if(Pred&& pred, Change&& change) {
    platform::MutexLock lock(mutex_);
    if (progress_ && std::forward<Pred>(pred)(*progress_)) std::forward<Change>(change)(*progress_);
  }

  // Sends a snapshot as the progress event; a failed send is ignored.
  void emit(AppHandle& app) const {
    const Progress now = snapshot();
    (void)app.emit_json(texts_.progress_event, json::write_text(now, json::Style::Compact));
  }

  // Admission: exactly one of two concurrent calls gets through. Stores `started` and registers
  // a fresh cancel flag, or fails with the "already running" text and changes nothing.
  std::expected<Lease, std::string> admit(Progress started) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    platform::MutexLock lock(mutex_);
    if (progress_ && texts_.running(progress_->phase)) return std::unexpected(std::string(texts_.already_running));
    cancel_flag_ = flag;
    progress_ = std::move(started);
    return Lease(*this, std::move(flag));
  }

  // Sets the running installation's cancel flag, if there is one; never waits, never emits.
  CancelResult request_cancel() {
    bool present = false;
    {
      platform::MutexLock lock(mutex_);
      if (cancel_flag_) {
        cancel_flag_->store(true);
        present = true;
      }
    }
    if (present) return {true, std::string(texts_.cancel_requested)};
    return {false, std::string(texts_.nothing_to_cancel)};
  }

 private:
  const InstallTrackerTexts<Phase> texts_;
  mutable platform::Mutex mutex_;
  std::optional<Progress> progress_ GUARDED_BY(mutex_);
  InstallCancelFlag cancel_flag_ GUARDED_BY(mutex_);  // only while a lease holds it
};

}  // namespace velmora::commands
