// archive_builders.h: archives made at test time: a tar stream built header by header (any raw
// type byte, size field or link) and gzip-compressed, and a ZIP archive written by libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

namespace fs = std::filesystem;

// A tar stream built header by header, so that any type byte, size field or link can be written.
class TarBuilder {
 public:
  struct Entry {
    char type = '0';
    std::string name;
    std::string data;
    std::string link;
    // When unset, tar() writes data.size(). When set, only the number in the header changes: the
    // body and its padding still follow data, so 5 bytes declared as 5000 still take up one
    // 512-byte block.
    std::optional<std::uint64_t> size_field;  // differs from data.size() on purpose
    std::uint32_t mode = 0644;
  };

  TarBuilder& file(std::string name, std::string data, std::uint32_t mode = 0644) {
    return add({'0', std::move(name), std::move(data), "", std::nullopt, mode});
  }
  TarBuilder& dir(std::string name) { return add({'5', std::move(name), "", "", std::nullopt, 0755}); }
  TarBuilder& hardlink(std::string name, std::string target) {
    return add({'1', std::move(name), "", std::move(target), std::nullopt, 0644});
  }
  TarBuilder& symlink(std::string name, std::string target) {
    return add({'2', std::move(name), "", std::move(target), std::nullopt, 0777});
  }
  TarBuilder& add(Entry e) {
    entries_.push_back(std::move(e));
    return *this;
  }

  // Each entry becomes a 512-byte header, its data and zero padding, in the order added. Nothing
  // is checked, so duplicate names and contradictory fields reach the stream as given.
  std::string tar() const {
    std::string out;
    for (const Entry& e : entries_) {
      std::string header(512, '\0');
      // A name longer than 100 bytes is cut to the field's width; one of exactly 100 has no NUL
      // after it, which the format allows.
      std::memcpy(header.data(), e.name.data(), std::min<std::size_t>(e.name.size(), 100));
      octal(header, 100, 8, e.mode);
      octal(header, 108, 8, 0);
      octal(header, 116, 8, 0);
      octal(header, 124, 12, e.size_field.value_or(e.data.size()));
      octal(header, 136, 12, 0);
      header[156] = e.type;
      std::memcpy(header.data() + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
      // The literal is in two pieces because "\000" would be read as a single octal escape.
      // Together they give six bytes of magic and two of version.
      std::memcpy(header.data() + 257,
                  "ustar\0"
                  "00",
                  8);
      // The checksum is summed with its own field read as eight spaces, so this must come after
      // every other field is written and before the sum.
      std::memset(header.data() + 148, ' ', 8);
      unsigned sum = 0;
      for (unsigned char c : header) sum += c;
      // Width 7 writes six digits and a NUL, leaving the last of the eight spaces in place as the
      // format's usual ending.
      octal(header, 148, 7, sum);
      out += header;
      out += e.data;
      // Pads to a whole block: 5 bytes get 507 zeros. The outer remainder makes 512 bytes get none
      // instead of another 512.
      out += std::string((512 - e.data.size() % 512) % 512, '\0');
    }
    // Two zero blocks mark the end of a tar stream.
    out += std::string(1024, '\0');
    return out;
  }

  void write_gz(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    gzFile gz = gzopen(path.c_str(), "wb1");
    const std::string t = tar();
    gzwrite(gz, t.data(), static_cast<unsigned>(t.size()));
    gzclose(gz);
  }

 private:
  // Fills the digits from the right and ends with a NUL: 0644 at width 8 becomes "0000644". Digits
  // that do not fit are dropped from the high end, so a 12-byte size field holds values below
  // 8^11.
  static void octal(std::string& h, std::size_t at, std::size_t width, std::uint64_t v) {
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0; v /= 8) digits[i] = static_cast<char>('0' + v % 8);
    std::memcpy(h.data() + at, digits.data(), width - 1);
    h[at + width - 1] = '\0';
  }
  std::vector<Entry> entries_;
};

// A ZIP archive written by libarchive (Unix host).
struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = AE_IFREG | 0644;  // AE_IFDIR, AE_IFLNK...
  std::string link = "";
};

inline void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  fs::create_directories(path.parent_path());
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  for (const ZipEntry& z : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, z.name.c_str());
    archive_entry_set_mode(e, z.mode);
    archive_entry_set_size(e, static_cast<la_int64_t>(z.data.size()));
    if (!z.link.empty()) archive_entry_set_symlink(e, z.link.c_str());
    // The header goes first, since libarchive attaches the data written next to the entry whose
    // header it last took.
    archive_write_header(a, e);
    if (!z.data.empty()) archive_write_data(a, z.data.data(), z.data.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP central directory, without which readers cannot list the entries.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace velmora::test
