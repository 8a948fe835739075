#include "managed_pdf2zh/worker_process.h"

#include <unistd.h>

#include <cerrno>
#include <random>
#include <thread>

#include "commands/process_log.h"
#include "platform/unicode.h"
#include "pdf_pages/cancel_signal.h"

namespace velmora::managed_pdf2zh {

namespace {

constexpr std::size_t kStdoutBuffer = 8192;
constexpr std::size_t kStderrPiece = 4096;
// How often a wait looks at the cancel signal, which has no way to wake the inbox.
constexpr std::chrono::milliseconds kCancelPoll{20};

// Reads once, retrying interrupted reads: the byte count, 0 at the end, -1 on an error.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// False once the worker record is gone: the reader then stops. Nobody reads between jobs, so
// the oldest item gives way to a full queue.
bool push_event(WorkerInbox& inbox, WorkerEvent event) {
  {
    platform::MutexLock lock(inbox.mutex);
    if (inbox.receiver_gone) return false;
    if (inbox.events.size() >= kMaxQueuedItems) inbox.events.pop_front();
    inbox.events.push_back(std::move(event));
  }
  inbox.changed.notify_all();
  return true;
}

bool push_line(WorkerInbox& inbox, std::string line) {
  {
    platform::MutexLock lock(inbox.mutex);
    if (inbox.receiver_gone) return false;
    if (inbox.lines.size() >= kMaxQueuedItems) inbox.lines.pop_front();
    inbox.lines.push_back(std::move(line));
  }
  inbox.changed.notify_all();
  return true;
}

// `text` cut to its first kLoggedLinePrefixBytes bytes (on a character's start), with how many were left.
std::string logged_prefix(std::string_view text) {
  if (text.size() <= kLoggedLinePrefixBytes) return std::string(text);
  std::size_t keep = kLoggedLinePrefixBytes;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return unicode::lossy_utf8(text.substr(0, keep)) + "…（另有 " + std::to_string(text.size() - keep) + " 字节未记录）";
}

// The stdout reader's state: what the log was told of lines that are not protocol.
struct StdoutReading {
  WorkerInbox& inbox;
  std::uint64_t invalid_lines = 0;

  // One protocol line: false when reading must stop (not UTF-8, or nobody listens any more).
  bool take(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!unicode::is_valid_utf8(line)) return false;
    auto event = parse_worker_event(line);
    if (!event) {
      if (++invalid_lines <= kLoggedInvalidLines) {
        commands::log_line("[pdf2zh-worker:stdout] invalid protocol line (" + logged_prefix(event.error()) +
                           "): " + logged_prefix(line));
      }
      return true;
    }
    return push_event(inbox, std::move(*event));
  }

  ~StdoutReading() {
    if (invalid_lines > kLoggedInvalidLines) {
      commands::log_line("[pdf2zh-worker:stdout] " + std::to_string(invalid_lines - kLoggedInvalidLines) +
                         " more invalid protocol lines not logged");
    }
  }
};

}  // namespace

void read_pdf2zh_worker_stdout(int fd, std::shared_ptr<WorkerInbox> inbox) {
  std::string failure;
  {
    StdoutReading reading{*inbox};
    std::string pending;
    std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
    char buffer[kStdoutBuffer];
    bool go_on = true;
    while (go_on) {
      ssize_t n = read_some(fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n == 0 && !pending.empty()) reading.take(pending);
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; go_on && (nl = pending.find('\n', scanned)) != std::string::npos; start = scanned) {
        go_on = reading.take(std::string_view(pending).substr(start, nl - start));
        scanned = nl + 1;
      }
      pending.erase(0, start);
      scanned = pending.size();
      if (go_on && pending.size() > kMaxProtocolLineBytes) {
        commands::log_line("[pdf2zh-worker:stdout] protocol line past " + std::to_string(kMaxProtocolLineBytes) +
                           " bytes, reading stopped: " + logged_prefix(pending));
        failure = std::string(kProtocolLineTooLongText);
        go_on = false;
      }
    }
  }
  ::close(fd);
  {
    platform::MutexLock lock(inbox->mutex);
    inbox->events_closed = true;
    inbox->events_failure = std::move(failure);
  }
  inbox->changed.notify_all();
}

void read_pdf2zh_worker_stderr(int fd, std::shared_ptr<WorkerInbox> inbox) {
  std::string pending;
  bool cut = false;  // the current line passed the limit and was handed over already
  char buffer[kStderrPiece];
  bool go_on = true;
  while (go_on) {
    ssize_t n = read_some(fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (!pending.empty()) push_line(*inbox, unicode::lossy_utf8(pending));
      break;
    }
    for (ssize_t i = 0; go_on && i < n; ++i) {
      char c = buffer[i];
      if (c != '\n' && c != '\r') {
        // A line past the limit keeps its start; the rest up to its end is dropped.
        if (cut) continue;
        if (pending.size() < kMaxStderrLineBytes) {
          pending.push_back(c);
        } else {
          cut = true;
          go_on = push_line(*inbox, unicode::lossy_utf8(pending) + "…");
          pending.clear();
        }
        continue;
      }
      if (!pending.empty()) go_on = push_line(*inbox, unicode::lossy_utf8(pending));
      pending.clear();
      cut = false;
    }
  }
  ::close(fd);
  {
    platform::MutexLock lock(inbox->mutex);
    inbox->lines_closed = true;
  }
  inbox->changed.notify_all();
}

WorkerProcess::WorkerProcess(process::Child child) : child_(std::move(child)), inbox_(std::make_shared<WorkerInbox>()) {
  int out = child_.release_stdout();
  int err = child_.release_stderr();
  {
    platform::MutexLock lock(inbox_->mutex);
    inbox_->events_closed = out < 0;
    inbox_->lines_closed = err < 0;
  }
  if (out >= 0) std::thread(read_pdf2zh_worker_stdout, out, inbox_).detach();
  if (err >= 0) std::thread(read_pdf2zh_worker_stderr, err, inbox_).detach();
}

WorkerProcess::~WorkerProcess() {
  {
    platform::MutexLock lock(inbox_->mutex);
    inbox_->receiver_gone = true;
  }
  if (child_.valid() && !child_.status()) (void)child_.kill_and_wait();
  child_.close_stdin();
}

std::expected<void, std::string> WorkerProcess::write_line(std::string_view line) {
  if (child_.stdin_fd() < 0) return std::unexpected(std::string("stdin closed"));
  return child_.write_stdin(line);
}

WorkerProcess::Next WorkerProcess::next(const pdf_pages::CancelSignalReceiver* cancel,
                                        std::optional<std::chrono::steady_clock::time_point> deadline,
                                        bool listen_stderr) {
  const bool stderr_heard = stderr_open && listen_stderr;
  // Per thread and no state of anyone's: it only picks which ready source is read first.
  thread_local std::minstd_rand coin(std::random_device{}());
  platform::MutexLock lock(inbox_->mutex);
  for (;;) {
    const bool event_ready = !inbox_->events.empty();
    const bool line_ready = stderr_heard && !inbox_->lines.empty();
    if (event_ready && (!line_ready || coin() % 2 == 0)) {
      Next next{Source::Event, std::move(inbox_->events.front()), {}};
      inbox_->events.pop_front();
      return next;
    }
    if (line_ready) {
      Next next{Source::StderrLine, {}, std::move(inbox_->lines.front())};
      inbox_->lines.pop_front();
      return next;
    }
    if (stderr_heard && inbox_->lines.empty() && inbox_->lines_closed) return {Source::StderrClosed, {}, {}};
    if (inbox_->events_closed) return {Source::EventsClosed, {}, inbox_->events_failure};
    if (cancel && cancel->is_complete()) return {Source::Cancelled, {}, {}};
    auto wake = std::chrono::steady_clock::now() + kCancelPoll;
    if (deadline) {
      if (std::chrono::steady_clock::now() >= *deadline) return {Source::TimedOut, {}, {}};
      if (!cancel) wake = *deadline;
      else wake = std::min(wake, *deadline);
    } else if (!cancel) {
      lock.wait(inbox_->changed);
      continue;
    }
    lock.wait_until(inbox_->changed, wake);
  }
}

void kill_pdf2zh_worker_process(WorkerProcess& worker) {
  process::Child& child = worker.child();
  if (!child.valid()) return;
  if (child.status()) return;  // already reaped
  (void)child.kill_and_wait();
}

}  // namespace velmora::managed_pdf2zh
