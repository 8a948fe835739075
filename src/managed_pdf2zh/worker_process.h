// worker_process.h: the running engine worker: its child process, the line it writes to, and
// the two queues its output readers fill (protocol events, standard-error lines).
//
// Each output stream has one reader thread of its own, started with the worker, that keeps
// reading between jobs until its stream ends; queued items wait for the next reader of the
// queue. The readers are plain detached threads rather than run-time tasks: they may outlive
// every job, and the run time drains its tasks at shutdown before the worker is killed.
// A `WorkerProcess` has one owner at a time (the holder of the worker slot).
//
// Whatever the worker writes, the core's share stays bounded: a protocol line longer than
// kMaxProtocolLineBytes ends the reading (the job then fails with kProtocolLineTooLongText), a
// standard-error line is cut at kMaxStderrLineBytes, each queue keeps its newest items only, and
// the process log gets a cut prefix of the first kLoggedInvalidLines lines that are not protocol,
// then only their count.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "managed_pdf2zh/worker_event.h"
#include "platform/mutex.h"
#include "platform/process.h"

namespace velmora::pdf_pages {
class CancelSignalReceiver;
}

namespace velmora::managed_pdf2zh {

struct WorkerInbox;

inline constexpr std::size_t kMaxProtocolLineBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxStderrLineBytes = 4096;
inline constexpr std::size_t kMaxQueuedItems = 4096;
inline constexpr std::size_t kLoggedInvalidLines = 20;
inline constexpr std::size_t kLoggedLinePrefixBytes = 300;
inline constexpr std::string_view kProtocolLineTooLongText =
    "PDF 引擎输出了一行超过 16 MB 的协议数据，已将其结束。请更新或重新安装 PDF 组件。";

class WorkerProcess {
 public:
  // Takes a spawned child whose three streams are pipes and starts the two readers.
  explicit WorkerProcess(process::Child child);
  // Kill on drop: a worker still running is killed (with its group) and reaped.
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return child_.pid(); }
  process::Child& child() { return child_; }

  // Writes one whole command line. A worker that has died gives an error text, never a signal.
  [[nodiscard]] std::expected<void, std::string> write_line(std::string_view line);

  enum class Source : std::uint8_t { Event, StderrLine, StderrClosed, EventsClosed, Cancelled, TimedOut };
  struct Next {
    Source source = Source::TimedOut;
    WorkerEvent event;  // Source::Event
    std::string line;   // Source::StderrLine; Source::EventsClosed: why, when not a plain end
  };
  // Waits for whichever comes first: an event, a standard-error line (only while `stderr_open`
  // and `listen_stderr`; otherwise lines stay queued),
  // the end of either stream, the cancel signal (when given) or the deadline (when given).
  // Sources ready together are served in random order. The end of the standard-error stream is
  // reported once; the caller then clears `stderr_open`.
  Next next(const pdf_pages::CancelSignalReceiver* cancel,
            std::optional<std::chrono::steady_clock::time_point> deadline, bool listen_stderr = true);

  bool stderr_open = true;
  std::uint64_t job_counter = 0;

 private:
  process::Child child_;
  std::shared_ptr<WorkerInbox> inbox_;
};

// Kills the worker's process group and waits until the worker has ended. Never fails: a worker
// already gone is simply reaped. The readers then see their streams end.
void kill_pdf2zh_worker_process(WorkerProcess& worker);

// The readers, exposed for tests of their line splitting. Each reads `fd` to its end (or its
// first read error), then closes it and marks its queue closed.
void read_pdf2zh_worker_stdout(int fd, std::shared_ptr<WorkerInbox> inbox);
void read_pdf2zh_worker_stderr(int fd, std::shared_ptr<WorkerInbox> inbox);

struct WorkerInbox {
  platform::Mutex mutex;
  std::condition_variable changed;
  std::deque<WorkerEvent> events GUARDED_BY(mutex);
  bool events_closed GUARDED_BY(mutex) = false;
  // Why the events ended early (a protocol line past its limit); empty when the stream ended.
  std::string events_failure GUARDED_BY(mutex);
  std::deque<std::string> lines GUARDED_BY(mutex);
  bool lines_closed GUARDED_BY(mutex) = false;
  bool receiver_gone GUARDED_BY(mutex) = false;  // the worker record was dropped: readers stop
};

}  // namespace velmora::managed_pdf2zh
