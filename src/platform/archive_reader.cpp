/*
 * Gives ZIP and tar.gz archives one shape: open, then next for a header, then read until it
 * returns 0, then next again. An opened reader holds either a libarchive handle or a TarReader,
 * and next and read choose between them by whether the tar one is set. Both paths copy or move
 * what they find into an Entry, so it stays usable after the reader moves on. The cancel flag is
 * tested before that choice, which makes it act alike for both kinds.
 */
#include "platform/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <variant>

#include "platform/archive_tar_gz.h"
#include "platform/unicode.h"

namespace velmora::archives {
namespace fs = std::filesystem;

// If the locale cannot be made, the thread keeps the one it had and the destructor does nothing.
// Only the character type is asked for; the other categories are those of the "C" locale while
// this is in force.
Utf8LocaleScope::Utf8LocaleScope() {
  locale_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (locale_ != static_cast<locale_t>(0)) previous_ = ::uselocale(locale_);
}

// Must run on the thread that built the scope, since uselocale acts on the calling thread. The old
// locale goes back first, because a locale still in use must not be freed.
Utf8LocaleScope::~Utf8LocaleScope() {
  if (locale_ == static_cast<locale_t>(0)) return;
  ::uselocale(previous_);
  ::freelocale(locale_);
}

namespace {

struct LibarchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Libarchive = std::unique_ptr<struct archive, LibarchiveCloser>;

// The fallback matters because a std::string must not be built from a null pointer.
std::string libarchive_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

// The hard link test comes first, as such an entry may also carry a regular file type or none, and
// the switch would then call it a File.
EntryType zip_entry_type(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return EntryType::HardLink;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
    case 0: return EntryType::File;
    case AE_IFDIR: return EntryType::Directory;
    case AE_IFLNK: return EntryType::Symlink;
    default: return EntryType::Other;
  }
}

// Long name and pax records are labelled Metadata so that callers can tell them from real content;
// an unlisted type becomes Other, and the raw byte stays available in `tar_type`.
EntryType tar_entry_type(char type) {
  switch (type) {
    case '0':
    case '\0': return EntryType::File;
    case '1': return EntryType::HardLink;
    case '2': return EntryType::Symlink;
    case '5': return EntryType::Directory;
    case 'L':
    case 'K':
    case 'g':
    case 'x': return EntryType::Metadata;
    default: return EntryType::Other;
  }
}

}  // namespace

// One of `zip` and `tar` is set by the open functions. The flag is borrowed and must outlive the
// reader, while the text is an own copy.
struct ArchiveReader::Impl {
  Libarchive zip;
  std::unique_ptr<TarReader> tar;
  const std::atomic<bool>* cancel = nullptr;
  std::string cancelled_text;

  bool cancelled() const { return cancel != nullptr && cancel->load(); }

  std::expected<std::optional<Entry>, std::string> next_zip() {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(zip.get(), &e);
    if (rc == ARCHIVE_EOF) return std::optional<Entry>();
    // libarchive's codes grow more negative with severity, so this catches ARCHIVE_FAILED and
    // ARCHIVE_FATAL but lets ARCHIVE_WARN through.
    if (rc < ARCHIVE_WARN) return std::unexpected(libarchive_text(zip.get()));
    Entry entry;
    const char* name = archive_entry_pathname_utf8(e);
    // Falls back to the stored bytes when no UTF-8 form can be had, which is why validity is
    // tested separately below.
    if (name == nullptr) name = archive_entry_pathname(e);
    entry.name_decoded = name != nullptr;
    if (name != nullptr) entry.name = name;
    entry.name_valid_utf8 = unicode::is_valid_utf8(entry.name);
    entry.type = zip_entry_type(e);
    // Hard link before symbolic link, the same precedence as zip_entry_type, so the target matches
    // the type.
    const char* link = archive_entry_hardlink_utf8(e);
    if (link == nullptr) link = archive_entry_hardlink(e);
    if (link == nullptr) link = archive_entry_symlink_utf8(e);
    if (link == nullptr) link = archive_entry_symlink(e);
    if (link != nullptr && *link != '\0') entry.link = link;
    if (archive_entry_size_is_set(e)) {
      // Without the clamp a negative size would turn huge in the cast: -1 would become 2^64 - 1.
      // An unset size stays empty, which is different from 0.
      entry.size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
    }
    entry.mode = static_cast<std::uint32_t>(archive_entry_perm(e)) & 07777;
    entry.encrypted = archive_entry_is_encrypted(e) != 0;
    return std::optional<Entry>(std::move(entry));
  }

  std::expected<std::optional<Entry>, std::string> next_tar() {
    auto got = tar->next();
    if (!got) return std::unexpected(std::move(got).error());
    if (!*got) return std::optional<Entry>();
    // A reference into `got`, so its strings can be moved out; `got` is not used afterwards.
    TarEntry& t = **got;
    Entry entry;
    entry.name = std::move(t.path);
    entry.name_valid_utf8 = t.path_valid_utf8;
    entry.type = tar_entry_type(t.type);
    entry.tar_type = t.type;
    entry.link = std::move(t.link);
    entry.size = t.size;
    entry.mode = t.mode;
    return std::optional<Entry>(std::move(entry));
  }
};

// These members are defined here because unique_ptr can only destroy Impl where it is complete. A
// moved-from reader holds no Impl, so it may only be destroyed or assigned to.
ArchiveReader::ArchiveReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

std::expected<ArchiveReader, std::string> ArchiveReader::open_zip(const fs::path& path, const std::atomic<bool>* cancel,
                                                                  std::string_view cancelled_text) {
  auto impl = std::make_unique<Impl>();
  impl->cancel = cancel;
  impl->cancelled_text = std::string(cancelled_text);
  impl->zip.reset(archive_read_new());
  if (!impl->zip) return std::unexpected(std::string("cannot create the archive reader"));
  // The central directory knows every entry's mode; the local headers may not.
  archive_read_support_format_zip_seekable(impl->zip.get());
  // The format has to be enabled before the open. On failure the text is copied out before `impl`
  // goes away and frees the handle.
  if (archive_read_open_filename(impl->zip.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    return std::unexpected(libarchive_text(impl->zip.get()));
  }
  return ArchiveReader(std::move(impl));
}

std::expected<ArchiveReader, std::string> ArchiveReader::open_tar_gz(const fs::path& path,
                                                                     const std::atomic<bool>* cancel,
                                                                     std::string_view cancelled_text) {
  // The stream gets the flag and the text as well, then moves into the TarReader, which becomes
  // its sole owner.
  auto stream = GzipStream::open(path, cancel, cancelled_text);
  if (!stream) return std::unexpected(std::move(stream).error());
  auto impl = std::make_unique<Impl>();
  impl->cancel = cancel;
  impl->cancelled_text = std::string(cancelled_text);
  impl->tar = std::make_unique<TarReader>(std::move(*stream));
  return ArchiveReader(std::move(impl));
}

std::expected<std::optional<Entry>, std::string> ArchiveReader::next() {
  if (impl_->cancelled()) return std::unexpected(impl_->cancelled_text);
  return impl_->tar ? impl_->next_tar() : impl_->next_zip();
}

std::expected<std::size_t, std::string> ArchiveReader::read(std::uint8_t* data, std::size_t size) {
  if (impl_->cancelled()) return std::unexpected(impl_->cancelled_text);
  if (impl_->tar) return impl_->tar->read_data(data, size);
  const la_ssize_t n = archive_read_data(impl_->zip.get(), data, size);
  // The result is signed, so errors must be caught before the cast would make them look like a
  // very large count.
  if (n < 0) return std::unexpected(libarchive_text(impl_->zip.get()));
  return static_cast<std::size_t>(n);
}

}  // namespace velmora::archives
