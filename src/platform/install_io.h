// install_io.h: the file work both installers share, from the bytes arriving to the archive
// entry written: a file written and closed on every path, a file read into a digest, a file held
// to its size and digest, a local copy, a download streamed into a file under a byte limit
// (resumed where the source allows it, hashed as it arrives, reported at most every tick), and
// one archive entry written out under the extraction limits.
//
// What differs between the installers (their messages, progress records) stays with them: every
// failure here comes back as a step and the system's cause, and each installer words it through
// its own table (install_pipeline.h). Blocking; keeps no state; the cancel flags are read without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/archive_policy.h"
#include "platform/archive_reader.h"
#include "platform/environment.h"
#include "platform/sha256.h"
#include "platform/stream_download.h"

namespace velmora::install_io {

// The system's text for an errno value, in Chinese for the common causes.
std::string errno_text(int error);

// Removes a file when it is there; a failure changes nothing and is not reported.
void remove_quietly(const std::filesystem::path& path);

// A file open for writing; closed on every path. Errors are errno values.
class OutputFile {
 public:
  // `flags` are added to O_WRONLY | O_CLOEXEC.
  static std::expected<OutputFile, int> open(const std::filesystem::path& path, int flags, unsigned mode = 0644);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  int fd() const { return fd_; }
  // All of `bytes`, short writes retried; a write that takes nothing fails with `stalled`.
  std::expected<void, int> write(std::string_view bytes, int stalled = ENOSPC);
  // Flushed to the disk first when `sync`; a late write error shows here.
  std::expected<void, int> close(bool sync);

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What reading a file into a digest did: the bytes fed, and whether the cancel flag stopped it
// before the end.
struct HashedFile {
  std::uint64_t bytes = 0;
  bool stopped = false;
};
struct ReadFault {
  bool open = false;  // opening failed (else a read)
  int error = 0;
};
// Feeds the file into `hasher` in 256 KiB pieces, testing `cancel` before each read.
std::expected<HashedFile, ReadFault> hash_file(const std::filesystem::path& path, sha256::Hasher& hasher,
                                               const std::atomic<bool>* cancel);

// A fetched file held to what it must be: its size and its SHA-256 (lower-case hex), each
// when known, looked at in the installer's order; the size is read once and the file once.
struct FileExpectation {
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  // The size before the digest (a file of the wrong size is then never read).
  bool size_first = false;
  const std::atomic<bool>* cancel = nullptr;
};
struct VerifiedFile {
  std::uint64_t size = 0;
  std::string sha256;
};
struct VerifyFault {
  enum class Kind : std::uint8_t {
    Size,       // the size could not be read (`message`)
    Read,       // the file could not be read (`read`)
    Cancelled,  // the flag stopped the reading
    WrongSize,  // `found.size` differs from the expectation
    WrongDigest,  // `found.sha256` differs
  };
  Kind kind = Kind::Read;
  std::string message;
  ReadFault read;
  VerifiedFile found;
};
std::expected<VerifiedFile, VerifyFault> verify_file(const std::filesystem::path& path,
                                                     const FileExpectation& expected);

// One local file copied into another, piece by piece.
struct FileCopy {
  // Fed every byte copied, in order.
  sha256::Hasher* hasher = nullptr;
  // Looked at before every read; a set flag stops the copy (see `stopped`).
  const std::atomic<bool>* cancel = nullptr;
  // The most bytes the source may hold, by its size and while copying.
  std::uint64_t limit = UINT64_MAX;
  // Only a regular file is read: opened without blocking (a FIFO) and checked on its
  // descriptor (a device never ends).
  bool regular_only = false;
  // The target's folder is made first, and the target flushed to the disk at the end.
  bool make_folder = false;
  bool sync = false;
  // The bytes copied so far, after every piece.
  std::function<void(std::uint64_t)> on_bytes;
};
struct CopiedFile {
  std::uint64_t bytes = 0;
  bool stopped = false;
};
struct CopyFault {
  enum class Kind : std::uint8_t {
    OpenSource,  // `error`; `source_exists` says whether the name was there
    CheckSource, // looking at the open source (`error`; 0: not a regular file)
    ReadSource,  // reading it (`error`)
    TooLarge,    // the source's size (`bytes`) is past the limit
    OverLimit,   // the copy reached `bytes`, past the limit
    Folder,      // `message`
    Create,      // `error` (EEXIST: the target is the source itself)
    Write,       // `error`
    Close,       // flushing or closing (`error`)
  };
  Kind kind = Kind::ReadSource;
  int error = 0;
  bool source_exists = false;
  std::uint64_t bytes = 0;
  std::string message;
};
std::expected<CopiedFile, CopyFault> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                               const FileCopy& options);

// One streamed download into a file.
struct FileDownload {
  std::filesystem::path path;
  // The most bytes the file may hold; a piece beyond it ends the download.
  std::uint64_t limit = 0;
  // Created with its parents first.
  bool make_folder = false;
  // Flushed to the disk before it counts as written.
  bool sync = false;
  // Fed every byte written, in order; reset when a resume is refused.
  sha256::Hasher* hasher = nullptr;
  // Ticks at most this often (0: after every piece), with the bytes in the file and the speed
  // since the last tick.
  std::chrono::milliseconds tick_every{100};
  std::function<void(std::uint64_t bytes, std::uint64_t speed)> on_tick;
  // Sees the reply's head before the file is opened; a refusal ends the download.
  std::function<std::expected<void, std::string>(const http::StreamHead&)> check_head;
  // The source sent the whole file although the rest was asked for: it starts over.
  std::function<void()> on_restart;
  // Looked at before every piece and after the file is opened.
  const std::atomic<bool>* cancel = nullptr;
};

struct DownloadFault {
  enum class Kind : std::uint8_t {
    Stream,     // the transfer itself (`stream`)
    Head,       // check_head refused (`message`)
    Folder,     // the file's folder could not be made (`message`)
    Open,       // the file could not be opened (`error`)
    OverLimit,  // a piece would take the file past the limit (`bytes` with it)
    Write,      // writing (`error`)
    Close,      // flushing or closing (`error`)
    Cancelled,  // the cancel flag
  };
  Kind kind = Kind::Stream;
  http::StreamGetError stream;
  std::string message;
  int error = 0;
  std::uint64_t bytes = 0;
};

// Streams `get` into `file.path`. `bytes` holds what the file holds already: above 0 (and below
// the limit) the rest is asked for and appended when the source honours it; it holds the
// file's bytes on return, success or not.
std::expected<void, DownloadFault> download_to_file(http::StreamGetOptions get, const FileDownload& file,
                                                    std::uint64_t& bytes);

// One regular file of an archive, written from the reader's current entry.
struct EntryFile {
  std::filesystem::path target;
  std::string name;  // as the limits name it
  unsigned mode = 0644;
  // Refuse a file already there (else it is truncated, never followed through a link).
  bool exclusive = false;
  // Set the mode exactly, past the umask.
  bool exact_mode = false;
  // The most bytes the entry may unpack to.
  std::uint64_t allowance = 0;
  const std::atomic<bool>* cancel = nullptr;
  // Flushes the finished file to the disk (the real process's when none): an installed file
  // must outlive a power cut once its install is recorded.
  const platform::Environment* env = nullptr;
  // Only starts the file's write-back: the caller flushes it later (flush_file), when many
  // files wait for the disk together.
  bool defer_flush = false;
};
struct EntryFault {
  enum class Kind : std::uint8_t { Create, Read, Limit, Write, Cancelled };
  Kind kind = Kind::Write;
  std::string cause;  // errno text, the reader's or the limit's message
};
// The bytes written; the file is on the disk when it returns (unless `defer_flush`).
std::expected<std::uint64_t, EntryFault> write_entry_file(archives::ArchiveReader& reader, const EntryFile& entry,
                                                          archives::ExtractionTally& tally);

// What an installed folder holds: its regular files by name, and their bytes counted once a file
// (hard links share them). Links are not followed; a folder or file that `skip` names (given
// its path relative to the folder) is passed over with all it holds.
struct FolderTally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const FolderTally&, const FolderTally&) = default;
};
std::expected<FolderTally, std::string> tally_folder(const std::filesystem::path& dir,
                                                     const std::function<bool(const std::filesystem::path&)>& skip);

// Nothing when `found` holds at least what `recorded` counted: files lost or cut short show as
// fewer files or fewer bytes, and what a program adds to its own folder later (a cache) is no
// damage. Otherwise the shortfall, said for the user: "（记录 N 个文件、M 字节，现有 n 个文件、m 字节）".
std::optional<std::string> tally_shortfall(const FolderTally& recorded, const FolderTally& found);

// Flushes the file or folder at `path` (a folder: its entries) to the disk through `env`, never
// through a link; the errno value on failure.
std::expected<void, int> flush_file(const std::filesystem::path& path, const platform::Environment& env);

}  // namespace velmora::install_io
