#include "velmora_jobs/store/list_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/json/record.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/json/writer.h"
#include "platform/replace_file.h"
#include "platform/path_containment.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kFlushInterval = std::chrono::seconds(1);

std::string errno_text(int e) { return std::strerror(e); }

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// Group flushes: per journal, when it was last flushed and whether appends wait for a flush;
// plus the size this process last left it at, so a torn tail is looked for only once.
// The flusher thread holds the table by a shared pointer, so it may go on after the writer is
// gone (or after main); the writer's end asks it to flush what waits and stop (stop()).
class IndexWriter::Journals : public std::enable_shared_from_this<IndexWriter::Journals> {
 public:
  // Whether the caller should flush now (`forced`, or the last flush is a second old);
  // otherwise the flusher thread takes it.
  bool note_append(const fs::path& journal, std::uint64_t size, bool forced) {
    platform::MutexLock lock(mutex_);
    State& s = states_[journal];
    s.size = size;
    s.size_unknown = false;
    const auto now = Clock::now();
    // Once stopping, no flusher takes it.
    if (forced || stopping_ || now - s.last_flush >= kFlushInterval) {
      s.last_flush = now;
      s.dirty = false;
      return true;
    }
    s.dirty = true;
    if (!thread_started_ && !stopping_) {
      thread_started_ = true;
      std::thread([self = shared_from_this()] { self->flusher(); }).detach();
    }
    ++wakes_;
    cv_.notify_one();
    return false;
  }

  void note_flushed(const fs::path& journal) {
    platform::MutexLock lock(mutex_);
    State& s = states_[journal];
    s.last_flush = Clock::now();
    s.dirty = false;
  }

  // The size this process last left the journal at, or -1 when it has not seen it.
  std::int64_t known_size(const fs::path& journal) {
    platform::MutexLock lock(mutex_);
    auto it = states_.find(journal);
    return it == states_.end() || it->second.size_unknown ? -1 : static_cast<std::int64_t>(it->second.size);
  }

  // Flushes every journal an append left waiting and ends the flusher.
  void stop() {
    std::vector<fs::path> due;
    {
      platform::MutexLock lock(mutex_);
      stopping_ = true;
      for (auto& [path, s] : states_) {
        if (s.dirty) due.push_back(path);
        s.dirty = false;
      }
      ++wakes_;
    }
    cv_.notify_one();
    for (const fs::path& p : due) flush_path(p);
  }

  void forget(const fs::path& journal) {
    platform::MutexLock lock(mutex_);
    auto it = states_.find(journal);
    if (it != states_.end()) {
      it->second.size_unknown = true;
      it->second.dirty = false;
    }
  }

 private:
  struct State {
    Clock::time_point last_flush{};
    bool dirty = false;
    std::uint64_t size = 0;
    bool size_unknown = false;
  };

  static void flush_path(const fs::path& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;  // folded away meanwhile
    (void)::fdatasync(fd);
    ::close(fd);
  }

  void flusher() {
    platform::MutexLock lock(mutex_);
    while (!stopping_) {
      std::optional<Clock::time_point> next;
      for (const auto& [path, s] : states_) {
        if (s.dirty && (!next || s.last_flush + kFlushInterval < *next)) next = s.last_flush + kFlushInterval;
      }
      if (!next) {
        const std::uint64_t seen = wakes_;
        lock.wait(cv_, [&] {
          mutex_.assert_held();
          return wakes_ != seen;
        });
        continue;
      }
      if (Clock::now() < *next) {
        // Until the first due flush, or an append that may bring an earlier one.
        const std::uint64_t seen = wakes_;
        lock.wait_until(cv_, *next, [&] {
          mutex_.assert_held();
          return wakes_ != seen;
        });
        continue;
      }
      std::vector<fs::path> due;
      const auto now = Clock::now();
      for (auto& [path, s] : states_) {
        if (s.dirty && s.last_flush + kFlushInterval <= now) {
          due.push_back(path);
          s.dirty = false;
          s.last_flush = now;
        }
      }
      lock.unlock();
      for (const fs::path& p : due) flush_path(p);
      lock.lock();
    }
  }

  platform::Mutex mutex_;
  std::condition_variable cv_;
  bool thread_started_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::uint64_t wakes_ GUARDED_BY(mutex_) = 0;  // appends that woke the flusher
  std::map<fs::path, State> states_ GUARDED_BY(mutex_);
};

std::shared_ptr<IndexWriter::Journals> IndexWriter::make_journals() { return std::make_shared<Journals>(); }

void IndexWriter::stop(Journals& journals) { journals.stop(); }

namespace {

std::expected<std::string, std::string> read_from(const fs::path& path, std::uint64_t from, bool& exists) {
  exists = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected("无法读取 JSON 文件 " + path.string() + ": " + errno_text(errno));
  }
  exists = true;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > from) {
    text.reserve(static_cast<std::size_t>(st.st_size) - from);
  }
  char buffer[1 << 16];
  off_t offset = static_cast<off_t>(from);
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected("无法读取 JSON 文件 " + path.string() + ": " + errno_text(e));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  ::close(fd);
  return text;
}

}  // namespace

fs::path journal_path_of(const fs::path& file) {
  fs::path p = file;
  p += ".journal";
  return p;
}

std::expected<JournalTail, std::string> read_journal(const fs::path& journal, std::uint64_t from) {
  JournalTail tail;
  auto text = read_from(journal, from, tail.exists);
  if (!text) return std::unexpected(std::move(text).error());
  tail.text = std::move(*text);
  // The lines view the text, and the tail is moved out: a short text held inside the string
  // itself would move its bytes and leave the views behind. On the heap, they stay.
  tail.text.reserve(std::max<std::size_t>(tail.text.size(), 64));
  tail.valid_end = from;
  std::string_view all(tail.text);
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) break;  // torn
    std::string_view line = all.substr(pos, end - pos);
    if (line.size() < 2 || line[1] != ' ') break;
    JournalKind kind;
    if (line[0] == 'P') kind = JournalKind::Put;
    else if (line[0] == 'A') kind = JournalKind::Whole;
    else if (line[0] == 'R') kind = JournalKind::Remove;
    else break;
    tail.lines.push_back(JournalLine{kind, line.substr(2)});
    pos = end + 1;
    tail.valid_end = from + pos;
  }
  tail.damaged = pos < all.size() && all.find('\n', pos) != std::string_view::npos;
  return tail;
}

std::expected<std::uint64_t, std::string> append_journal_line(const StoreTables& tables, const fs::path& journal,
                                                              JournalKind kind, std::string_view body, bool flush_now) {
  IndexWriter::Journals& journals = *tables.index_writer().journals_;
  const auto fail = [&](int e) -> std::unexpected<std::string> {
    return std::unexpected("无法写入临时 JSON 文件 " + journal.string() + ": " + errno_text(e));
  };
  // No folder along the way may be a link; the journal itself is opened without following one.
  if (auto link = paths::first_link_below_folder_named(journal.parent_path(), kJobsDirName)) {
    return std::unexpected(link_in_the_way_message(*link));
  }
  std::error_code ec;
  const bool existed = fs::exists(journal, ec);
  int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // A tail this process did not write may be torn (a kill, a power loss): cut it off, or the
  // new line would hang behind it where no reader looks.
  if (journals.known_size(journal) != static_cast<std::int64_t>(size) && size > 0) {
    auto tail = read_journal(journal);
    if (!tail) {
      ::close(fd);
      return std::unexpected(std::move(tail).error());
    }
    if (tail->valid_end < size) {
      if (::ftruncate(fd, static_cast<off_t>(tail->valid_end)) != 0) {
        int e = errno;
        ::close(fd);
        return fail(e);
      }
      size = tail->valid_end;
    }
  }
  std::string line;
  line.reserve(body.size() + 3);
  line += kind == JournalKind::Whole ? "A " : kind == JournalKind::Remove ? "R " : "P ";
  line += body;
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::pwrite(fd, line.data() + done, line.size() - done, static_cast<off_t>(size + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      // Leave no half line behind for the next append to hide behind.
      (void)::ftruncate(fd, static_cast<off_t>(size));
      ::close(fd);
      return fail(e);
    }
    done += static_cast<std::size_t>(n);
  }
  size += line.size();
  if (journals.note_append(journal, size, flush_now)) {
    (void)::fdatasync(fd);
    journals.note_flushed(journal);
  }
  ::close(fd);
  if (!existed) sync_folder(journal.parent_path());
  return size;
}

std::expected<void, std::string> write_list_folding_journal(
    const StoreTables& tables, const fs::path& file, const std::function<std::string()>& compact_body,
    const std::function<std::expected<void, std::string>()>& write_file) {
  const fs::path journal = journal_path_of(file);
  std::error_code ec;
  if (!fs::exists(journal, ec)) return write_file();
  // The whole list goes into the journal first, so a kill between the file's replacement and
  // the journal's removal still folds to this list.
  if (auto r = append_journal_line(tables, journal, JournalKind::Whole, compact_body(), true); !r)
    return std::unexpected(r.error());
  if (auto r = write_file(); !r) return r;
  tables.index_writer().journals_->forget(journal);
  if (fs::remove(journal, ec)) sync_folder(journal.parent_path());
  return {};
}

std::string removal_body(std::span<const std::string> keys) {
  std::string body;
  json::Writer writer(body, json::Style::Compact);
  writer.begin_array();
  for (const std::string& key : keys) writer.string(key);
  writer.end_array();
  return body;
}

std::expected<std::vector<std::string>, std::string> parse_removal_body(std::string_view body) {
  return json::read_text<std::vector<std::string>>(body);
}

std::expected<void, std::string> drop_journal_front(const fs::path& journal, std::uint64_t offset,
                                                    const StoreEnvironment& env) {
  auto rest = read_journal(journal, offset);
  if (!rest) return std::unexpected(std::move(rest).error());
  env.tables.index_writer().journals_->forget(journal);
  std::error_code ec;
  if (rest->lines.empty()) {
    fs::remove(journal, ec);
    if (ec) return std::unexpected("无法删除 JSON 文件 " + journal.string() + ": " + ec.message());
    sync_folder(journal.parent_path());
    return {};
  }
  const std::string_view kept = std::string_view(rest->text).substr(0, rest->valid_end - offset);
  auto replaced = env.env().replace_file(journal, kept);
  if (!replaced)
    return std::unexpected("无法写入临时 JSON 文件 " + replaced.error().path.string() + ": " + replaced.error().cause);
  return {};
}

}  // namespace velmora::jobs
