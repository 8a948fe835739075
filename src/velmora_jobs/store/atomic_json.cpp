#include "velmora_jobs/store/atomic_json.h"

#include <fcntl.h>
#include <sys/mman.h>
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

// is_valid_utf8_text over a large text in pieces side by side (the job list's index is about
// a hundred megabytes, checked before anything else can start). Each piece begins at a byte that
// is no continuation byte, so every sequence lies whole in one piece and a piece ends where the
// next begins: together they check exactly what one pass would.
bool is_valid_utf8_large(std::string_view text) {
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  if (text.size() < 2 * kPiece) return is_valid_utf8_text(text);
  auto piece_start = [&](std::size_t at) {
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
  };
  std::atomic<bool> valid{true};
  platform::run_in_parallel(text.size(), {.min_range = kPiece}, [&](std::size_t begin, std::size_t end) {
    const std::size_t from = begin == 0 ? 0 : piece_start(begin);
    const std::size_t to = piece_start(end);
    if (from < to && !is_valid_utf8_text(text.substr(from, to - from))) valid.store(false, std::memory_order_relaxed);
  });
  return valid.load();
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file_contents_checked(
    const fs::path& target, const std::function<void(const std::function<void(std::string_view)>& put)>& produce,
    files::ReplaceOptions options, const platform::Environment& env);

// A replacement's outcome with the JSON writers' messages.
std::expected<void, std::string> json_write_outcome(std::expected<void, ReplaceFailure> done);

std::expected<void, ReplaceFailure> replace_file_contents(const fs::path& target, std::string_view bytes,
                                                          const platform::Environment& env) {
  return replace_file_contents_pieces(
      target, [&](const std::function<void(std::string_view)>& put) { put(bytes); }, env);
}

std::expected<void, ReplaceFailure> replace_file_contents_pieces(
    const fs::path& target, const std::function<void(const std::function<void(std::string_view)>& put)>& produce,
    const platform::Environment& env) {
  return replace_file_contents_checked(target, produce, {}, env);
}

std::expected<void, ReplaceFailure> replace_file_contents_checked(
    const fs::path& target, const std::function<void(const std::function<void(std::string_view)>& put)>& produce,
    files::ReplaceOptions options, const platform::Environment& env) {
  // Nothing below the jobs folder is written through a link: a job folder, translations/ or the
  // file itself planted as a link would lead the write out of the data folder.
  if (auto link = paths::first_link_below_folder_named(target, kJobsDirName)) {
    return std::unexpected(ReplaceFailure{ReplaceStep::LinkInTheWay, std::move(*link), {}});
  }
  // The folder is not created: a run that writes after its job was deleted must fail, not bring
  // the job's folder back.
  auto replaced = env.replace_file_pieces(target, produce, options);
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
  return json_write_outcome(replace_file_contents_pieces(target, produce, env));
}

std::expected<void, std::string> write_json_serialized_atomic(
    const fs::path& target, const std::function<void(const std::function<void(std::string_view)>& put)>& serialize,
    const platform::Environment& env) {
  std::optional<std::string> failure;
  files::ReplaceOptions options;
  // A serializer that threw has put only part of the text: that part never reaches the target.
  options.check = [&](const fs::path&) { return failure; };
  auto done = replace_file_contents_checked(
      target,
      [&](const std::function<void(std::string_view)>& put) {
        try {
          serialize(put);
        } catch (const std::exception& e) { failure = e.what(); }
      },
      std::move(options), env);
  if (failure) return std::unexpected("无法序列化 JSON: " + *failure);
  return json_write_outcome(std::move(done));
}

std::expected<void, std::string> json_write_outcome(std::expected<void, ReplaceFailure> done) {
  if (done) return {};
  const ReplaceFailure& f = done.error();
  std::string where = f.path.string() + ": " + f.cause;
  switch (f.step) {
    case ReplaceStep::WriteTemporary: return std::unexpected("无法写入临时 JSON 文件 " + where);
    case ReplaceStep::ClearTarget: return std::unexpected("无法替换 JSON 文件 " + where);
    case ReplaceStep::Commit: return std::unexpected("无法提交 JSON 文件 " + where);
    case ReplaceStep::LinkInTheWay: return std::unexpected(link_in_the_way_message(f.path));
  }
  return std::unexpected("无法提交 JSON 文件 " + where);
}

FileText& FileText::operator=(FileText&& o) noexcept {
  if (this != &o) {
    if (mapped_ != nullptr) ::munmap(mapped_, size_);
    owned_ = std::move(o.owned_);
    mapped_ = std::exchange(o.mapped_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

FileText::~FileText() {
  if (mapped_ != nullptr) ::munmap(mapped_, size_);
}

std::expected<FileText, std::string> read_json_file_text(const fs::path& path) {
  // Below this the text goes in a string: a mapping gains nothing.
  constexpr off_t kMappedFrom = off_t{1} << 20;
  // A record file is never a link: one planted in a job (pdf_pages.<lang>.json -> elsewhere)
  // is not read through.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kMappedFrom) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (mapped != MAP_FAILED) {
      FileText text;
      text.mapped_ = mapped;
      text.size_ = size;
      if (!is_valid_utf8_large(text.view())) {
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
