// archive_reader.h: one entry iterator over the two archive kinds the installers unpack: ZIP
// through libarchive, tar.gz through our own reader (archive_tar_gz.h). It only reads: what an
// entry may be called, where it may go and how big it may get is the extraction policy's
// (archive_policy.h), and writing is the caller's.
//
// Errors are the underlying reader's own texts; callers put their prefixes in front. Reading
// stops for good once the cancel flag is set. One reader per thread; entry names come out as
// UTF-8 only while a Utf8LocaleScope is held on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <locale.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::archives {

// libarchive decodes entry names through the thread's character type: this makes it UTF-8 for
// the current thread while it lives, then puts the caller's back. Not movable.
class Utf8LocaleScope {
 public:
  Utf8LocaleScope();
  ~Utf8LocaleScope();
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t locale_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

enum class EntryType : std::uint8_t { File, Directory, Symlink, HardLink, Metadata, Other };

struct Entry {
  std::string name;                  // as stored (long names and pax paths applied)
  bool name_decoded = true;          // false: the ZIP name could not be decoded (`name` is empty)
  bool name_valid_utf8 = true;
  EntryType type = EntryType::File;  // ZIP: from the stored mode (0 counts as a file)
  char tar_type = 0;                 // tar.gz: the raw type byte; ZIP: 0
  std::optional<std::string> link;   // a symbolic or hard link's target as written; none when empty
  std::optional<std::uint64_t> size; // the declared data size, when the archive gives one
  std::uint32_t mode = 0;            // permission bits (07777)
  bool encrypted = false;
};

class ArchiveReader {
 public:
  struct Impl;

  // `cancel` (may be null) is looked at before every header and every data read; once it is set
  // they fail with `cancelled_text`. A ZIP archive is read from its central directory, which
  // knows every entry's mode.
  [[nodiscard]] static std::expected<ArchiveReader, std::string> open_zip(const std::filesystem::path& path,
                                                                          const std::atomic<bool>* cancel,
                                                                          std::string_view cancelled_text);
  [[nodiscard]] static std::expected<ArchiveReader, std::string> open_tar_gz(const std::filesystem::path& path,
                                                                             const std::atomic<bool>* cancel,
                                                                             std::string_view cancelled_text);

  ArchiveReader(ArchiveReader&&) noexcept;
  ArchiveReader& operator=(ArchiveReader&&) noexcept;
  ~ArchiveReader();

  // The next entry (tar metadata records included); none at the end. A ZIP header that comes
  // with a warning (a name not in the locale's charset) is not a failure.
  [[nodiscard]] std::expected<std::optional<Entry>, std::string> next();
  // Up to `size` bytes of the current entry's data; 0 once all of it has been read. A ZIP
  // checksum mismatch is a failure.
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size);

 private:
  explicit ArchiveReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::archives
