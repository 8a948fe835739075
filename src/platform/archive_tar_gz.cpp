/*
 * Decompresses a gzip file step by step and cuts the result into tar entries. TarReader::next()
 * first drains what is left of the current entry, so the stream stands on a block boundary when
 * the following 512-byte header is read. Long-name, long-link and pax records come back as entries
 * of their own; their content is parsed by the following next() call, held in the pending_ fields
 * and moved into the first ordinary entry after them. read_data() and next() share remaining_, so
 * a caller may stop partway through an ordinary entry's data.
 */
#include "platform/archive_tar_gz.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/unicode.h"

namespace velmora::archives {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kFileBuffer = 32768;

// A field that fills its whole width has no closing NUL, so the scan is bounded by n.
std::string field_text(const std::uint8_t* p, std::size_t n) {
  std::size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Octal digits (space or NUL padded), or the base-256 form with the high bit of the first byte.
std::expected<std::uint64_t, std::string> numeric_field(const std::uint8_t* p, std::size_t n) {
  if (p[0] & 0x80) {
    std::uint64_t v = p[0] & 0x7f;
    for (std::size_t i = 1; i < n; ++i) {
      // The shift by 8 would push out the top byte, so that byte must still be zero here.
      if (v >> 56) return std::unexpected(std::string("numeric field too large"));
      v = (v << 8) | p[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Multiplying by 8 needs the top three bits clear. The digits 0000644 give 6*64 + 4*8 + 4 =
    // 420; a field of only spaces and NULs gives 0.
    if (v >> 61) return std::unexpected(std::string("numeric field too large"));
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != 0) return std::unexpected(std::string("invalid numeric field"));
  }
  (void)any;
  return v;
}

bool checksum_ok(const std::uint8_t* h) {
  std::uint64_t sum = 0;
  // The eight checksum bytes count as spaces, 8 * 32 = 256. An all-zero block thus sums to 256
  // against a stored 0 and fails, which is why next() looks for the end block first.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  auto stored = numeric_field(h + 148, 8);
  return stored && *stored == sum;
}

bool is_metadata(char type) { return type == 'L' || type == 'K' || type == 'x' || type == 'g'; }

// "<len> <key>=<value>\n" records.
void apply_pax(const std::string& text, std::optional<std::string>& path, std::optional<std::string>& link,
               std::optional<std::uint64_t>& size) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t space = text.find(' ', pos);
    if (space == std::string::npos) return;
    std::uint64_t len = 0;
    for (std::size_t i = pos; i < space; ++i) {
      if (text[i] < '0' || text[i] > '9') return;
      len = len * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    // The length counts its own digits, the space and the newline: "12 path=a/b\n" is 12 bytes and
    // leaves the 8-byte record "path=a/b". A malformed record ends the parsing, but values taken
    // from earlier records stay set.
    if (len == 0 || pos + len > text.size() || text[pos + len - 1] != '\n') return;
    std::string record = text.substr(space + 1, pos + len - 1 - (space + 1));
    std::size_t eq = record.find('=');
    if (eq != std::string::npos) {
      std::string key = record.substr(0, eq);
      std::string value = record.substr(eq + 1);
      if (key == "path") path = value;
      else if (key == "linkpath") link = value;
      else if (key == "size") {
        std::uint64_t v = 0;
        bool ok = !value.empty();
        for (char c : value) {
          // The limit keeps v * 10 + 9 within 64 bits. A bad digit or an overflow leaves `size` as
          // it was.
          if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) ok = false;
          else v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok) size = v;
      }
    }
    pos += len;
  }
}

}  // namespace

std::expected<std::unique_ptr<GzipStream>, std::string> GzipStream::open(const std::filesystem::path& path,
                                                                         const std::atomic<bool>* cancel,
                                                                         std::string_view cancelled_text) {
  std::unique_ptr<GzipStream> s(new GzipStream());
  s->file_ = std::fopen(path.c_str(), "rbe");
  if (s->file_ == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  // read() already fetches whole in_ buffers, so a second buffer in stdio would only add a copy.
  std::setvbuf(s->file_, nullptr, _IONBF, 0);
  s->in_.resize(kFileBuffer);
  // Adding 16 to the window bits makes zlib expect a gzip wrapper. z_ready_ is set only after
  // success, so the destructor never ends an inflate state that was not set up.
  if (inflateInit2(&s->z_, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("zlib init failed"));
  s->z_ready_ = true;
  s->cancel_ = cancel;
  s->cancelled_text_ = std::string(cancelled_text);
  return s;
}

GzipStream::~GzipStream() {
  if (z_ready_) inflateEnd(&z_);
  if (file_ != nullptr) std::fclose(file_);
}

std::expected<std::size_t, std::string> GzipStream::read(std::uint8_t* data, std::size_t size) {
  if (cancel_ != nullptr && cancel_->load()) return std::unexpected(cancelled_text_);
  if (ended_ || size == 0) return 0;
  z_.next_out = data;
  z_.avail_out = static_cast<uInt>(size);
  // Runs until at least one byte comes out: inflate can consume a gzip header without producing
  // output, and returning 0 would mean the end. The result may still be shorter than `size`;
  // unused input stays in in_ for the next call.
  while (z_.avail_out == size) {
    if (z_.avail_in == 0) {
      std::size_t got = std::fread(in_.data(), 1, in_.size(), file_);
      if (got == 0) {
        if (std::ferror(file_)) return std::unexpected(std::string(std::strerror(errno)));
        return std::unexpected(std::string("unexpected end of gzip stream"));
      }
      z_.next_in = in_.data();
      z_.avail_in = static_cast<uInt>(got);
    }
    int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Concatenated gzip members form one stream.
      if (z_.avail_in == 0) {
        // Peeking one byte tells a finished file from one with a further member. Without it, the
        // next call would find no input and report an unexpected end.
        int c = std::fgetc(file_);
        if (c == EOF) {
          ended_ = true;
          break;
        }
        std::ungetc(c, file_);
      }
      if (inflateReset(&z_) != Z_OK) return std::unexpected(std::string("zlib reset failed"));
      continue;
    }
    // Z_BUF_ERROR only says that this call could make no progress, so it is not treated as
    // corruption.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "corrupt data"));
    }
  }
  return size - z_.avail_out;
}

std::expected<void, std::string> TarReader::read_exact(std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto n = stream_->read(data + done, size - done);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return std::unexpected(std::string("unexpected end of tar archive"));
    done += *n;
  }
  return {};
}

std::expected<void, std::string> TarReader::skip(std::uint64_t size) {
  std::array<std::uint8_t, 65536> scratch;
  // The compressed stream cannot be seeked, so skipped bytes are still decompressed, in pieces of
  // at most 64 KiB.
  while (size > 0) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size, scratch.size()));
    if (auto ok = read_exact(scratch.data(), step); !ok) return ok;
    size -= step;
  }
  return {};
}

std::expected<void, std::string> TarReader::finish_current() {
  // Larger metadata records are refused by the extraction before it asks for the next entry;
  // should one be read past anyway, it is skipped unapplied.
  if (current_is_metadata_ && remaining_ > (1u << 20)) current_is_metadata_ = false;
  // Only bytes that read_data() has not taken are parsed, so a caller must leave a metadata
  // record's data unread for it to apply.
  if (current_is_metadata_) {
    std::string content(static_cast<std::size_t>(remaining_), '\0');
    if (auto ok = read_exact(reinterpret_cast<std::uint8_t*>(content.data()), content.size()); !ok) return ok;
    remaining_ = 0;
    if (current_type_ == 'L')
      pending_path_ = field_text(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    else if (current_type_ == 'K')
      pending_link_ = field_text(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    else if (current_type_ == 'x') apply_pax(content, pending_path_, pending_link_, pending_size_);
    current_is_metadata_ = false;
  }
  if (auto ok = skip(remaining_ + padding_); !ok) return ok;
  remaining_ = 0;
  padding_ = 0;
  return {};
}

std::expected<std::optional<TarEntry>, std::string> TarReader::next() {
  if (ended_) return std::optional<TarEntry>();
  if (auto ok = finish_current(); !ok) return std::unexpected(std::move(ok).error());
  std::array<std::uint8_t, kBlock> h;
  // One byte is read alone so that a stream ending exactly on a block boundary counts as the end
  // of the archive, while a header cut short is an error.
  auto got = stream_->read(h.data(), 1);
  if (!got) return std::unexpected(std::move(got).error());
  if (*got == 0) {
    ended_ = true;
    return std::optional<TarEntry>();
  }
  if (auto ok = read_exact(h.data() + 1, kBlock - 1); !ok) return std::unexpected(std::move(ok).error());
  if (std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; })) {
    ended_ = true;
    return std::optional<TarEntry>();
  }
  if (!checksum_ok(h.data())) return std::unexpected(std::string("tar header checksum mismatch"));

  TarEntry e;
  e.type = static_cast<char>(h[156]);
  auto size = numeric_field(h.data() + 124, 12);
  if (!size) return std::unexpected(std::move(size).error());
  // An unreadable mode becomes 0, but an unreadable size is an error because the position of the
  // next header depends on it.
  auto mode = numeric_field(h.data() + 100, 8);
  e.mode = mode ? static_cast<std::uint32_t>(*mode & 07777) : 0;
  e.size = *size;
  // The NUL after "ustar" is part of the test: GNU headers have a space there and do not use the
  // prefix field as a path prefix.
  const bool posix_ustar = std::memcmp(h.data() + 257, "ustar\0", 6) == 0;
  std::string name = field_text(h.data(), 100);
  if (posix_ustar) {
    std::string prefix = field_text(h.data() + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  std::string link = field_text(h.data() + 157, 100);

  current_type_ = e.type;
  current_is_metadata_ = is_metadata(e.type);
  // Metadata records leave the pending values alone, so a long name and a long link can both reach
  // the same entry. The resets keep them from leaking into the one after it.
  if (!current_is_metadata_) {
    if (pending_path_) name = std::move(*pending_path_);
    if (pending_link_) link = std::move(*pending_link_);
    if (pending_size_) e.size = *pending_size_;
    pending_path_.reset();
    pending_link_.reset();
    pending_size_.reset();
  }
  e.path = std::move(name);
  e.path_valid_utf8 = unicode::is_valid_utf8(e.path);
  if (!link.empty()) e.link = std::move(link);
  // Links and directories carry no data in the stream whatever their size field says, but the
  // caller refuses a non-zero size for them before any data would be read.
  remaining_ = e.size;
  // Size 1000 leaves 488 bytes in its last block and so needs 24 of padding; the outer modulo
  // turns 512 into 0 for a size such as 1024.
  padding_ = (kBlock - e.size % kBlock) % kBlock;
  return std::optional<TarEntry>(std::move(e));
}

std::expected<std::size_t, std::string> TarReader::read_data(std::uint8_t* data, std::size_t size) {
  if (remaining_ == 0) return 0;
  // Capping at remaining_ keeps the read out of the padding and the next header. While data
  // remains, `size` must not be 0, since an empty read is taken for a truncated archive.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
  auto n = stream_->read(data, want);
  if (!n) return n;
  if (*n == 0) return std::unexpected(std::string("unexpected end of tar archive"));
  remaining_ -= *n;
  return n;
}

}  // namespace velmora::archives
