#include "velmora_jobs/store/atomic_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/parallel.h"
#include "platform/path_containment.h"
#include "platform/replace_file.h"
#include "platform/unicode.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; the error number of a failed close, else 0.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// unicode::is_valid_utf8, with ASCII runs skipped 32 bytes, then eight, at a time: record
// files are mostly ASCII, and the check runs over every byte the job list reads.
bool is_valid_utf8_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos + 32 <= text.size()) {
      std::uint64_t words[4];
      std::memcpy(words, text.data() + pos, 32);
      if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) break;
      pos += 32;
    }
    while (pos + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos >= text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    unicode::Decoded d = unicode::decode_next(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file_contents(const fs::path& target, std::string_view bytes,
                                                          const platform::Environment& env) {
  return replace_file_contents_pieces(
      target, [&](const std::function<void(std::string_view)>& put) { put(bytes); }, env);
}

std::expected<void, ReplaceFailure> replace_file_contents_pieces(
    const fs::path& target, const std::function<void(const std::function<void(std::string_view)>& put)>& produce,
    const platform::Environment& env) {
  // Nothing below the jobs folder is written through a link: a job folder, translations/ or the
  // file itself planted as a link would lead the write out of the data folder.
  if (auto link = paths::first_link_below_folder_named(target, kJobsDirName)) {
    return std::unexpected(ReplaceFailure{ReplaceStep::LinkInTheWay, std::move(*link), {}});
  }
  // The folder is not created: a run that writes after its job was deleted must fail, not bring
  // the job's folder back.
  auto replaced = env.replace_file_pieces(target, produce, {});
  if (replaced) return {};
  files::ReplaceFailure& f = replaced.error();
  if (f.step == files::ReplaceStep::WriteTemporary) {
    return std::unexpected(ReplaceFailure{ReplaceStep::WriteTemporary, std::move(f.path), std::move(f.cause)});
  }
  std::error_code ec;
  // A folder in the target's place is what the old "remove the file first" step refused.
  bool folder_in_the_way = fs::is_directory(fs::symlink_status(target, ec));
  return std::unexpected(
      ReplaceFailure{folder_in_the_way ? ReplaceStep::ClearTarget : ReplaceStep::Commit, target, std::move(f.cause)});
}

std::expected<void, std::string> write_json_text_atomic(const fs::path& target, std::string_view text,
                                                        const platform::Environment& env) {
  return write_json_pieces_atomic(
      target, [&](const std::function<void(std::string_view)>& put) { put(text); }, env);
}

std::expected<void, std::string> write_json_pieces_atomic(
    const fs::path& target, const std::function<void(const std::function<void(std::string_view)>& put)>& produce,
    const platform::Environment& env) {
  auto done = replace_file_contents_pieces(target, produce, env);
  if (done) return {};
  const ReplaceFailure& f = done.error();
  std::string where = f.path.string() + ": " + f.cause;
  switch (f.step) {
    case ReplaceStep::CreateParent: return std::unexpected("无法创建 JSON 目录 " + where);
    case ReplaceStep::WriteTemporary: return std::unexpected("无法写入临时 JSON 文件 " + where);
    case ReplaceStep::ClearTarget: return std::unexpected("无法替换 JSON 文件 " + where);
    case ReplaceStep::Commit: return std::unexpected("无法提交 JSON 文件 " + where);
    case ReplaceStep::LinkInTheWay: return std::unexpected(link_in_the_way_message(f.path));
  }
  return std::unexpected("无法提交 JSON 文件 " + where);
}

namespace {

// Reads [from, to) of the file into `into + from`; false on a read error or a short file.
bool read_range(int fd, char* into, std::size_t from, std::size_t to) {
  while (from < to) {
    ssize_t n = ::pread(fd, into + from, to - from, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += static_cast<std::size_t>(n);
  }
  return true;
}

// The first `size` bytes of the file, read into `into` in pieces side by side for a large file:
// the fresh memory each piece lands in is set up as it is first written, and that (not the copy)
// is what a large read waits for. True when all of it was read and the file holds no more.
bool read_whole(int fd, char* into, std::size_t size) {
  std::atomic<bool> read_all = true;
  // Pieces begin on 2 MiB, where the region's huge pages do.
  platform::run_in_parallel(size, {.min_range = std::size_t{16} << 20, .granule = std::size_t{2} << 20},
                            [&](std::size_t begin, std::size_t end) {
                              if (!read_range(fd, into, begin, end)) read_all = false;
                            });
  char beyond;
  return read_all && ::pread(fd, &beyond, 1, static_cast<off_t>(size)) == 0;
}

}  // namespace

std::expected<FileText, std::string> read_json_file_text(const fs::path& path) {
  // Below this the text goes in a string: a region of its own gains nothing.
  constexpr off_t kRegionFrom = off_t{1} << 20;
  // A record file is never a link: one planted in a job (pdf_pages.<lang>.json -> elsewhere)
  // is not read through.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kRegionFrom) {
    const auto size = static_cast<std::size_t>(st.st_size);
    FileText text;
    text.room_ = huge_pages::Region(size);
    // A file that changed size meanwhile is read again below, the plain way.
    if (text.room_ && read_whole(fd.get(), text.room_.data(), size)) {
      if (!is_valid_utf8_text(text.view())) {
        return std::unexpected("无法读取 JSON 文件 " + path.string() + ": stream did not contain valid UTF-8");
      }
      return text;
    }
  }
  auto text = read_json_text(path);
  if (!text) return std::unexpected(std::move(text).error());
  return FileText(std::move(*text));
}

std::expected<std::string, std::string> read_json_text(const fs::path& path) {
  auto fail = [&](std::string cause) -> std::expected<std::string, std::string> {
    return std::unexpected("无法读取 JSON 文件 " + path.string() + ": " + cause);
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail(os_error_text(errno));
  struct stat st {};
  std::size_t expected = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // Read straight into the text; one byte more than the size tells a file that grew meanwhile.
  std::string text(expected + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) text.resize(text.size() * 2);
    ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  if (!is_valid_utf8_text(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace velmora::jobs
