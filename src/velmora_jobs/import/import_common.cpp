/*
 * Provides the shared steps by which a path on disk becomes a new job in memory. An importer
 * checks the path, stats it and reads its text, each step giving either a value or a message;
 * names_for then stamps the ids, and one_file_bundle joins them with the parsed source into a
 * document, its file record and a job summary. Nothing here writes to the job store. The functions
 * share no state, so what one step learns reaches the next through the values passed on.
 */
#include "velmora_jobs/import/import_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/echo.h"
#include "platform/unicode.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/segmenter/segmenter.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {

std::expected<void, std::string> require_absolute_import_path(const std::filesystem::path& path) {
  if (path.is_absolute()) return {};
  return std::unexpected("导入路径必须是绝对路径: " + echo(path.native()));
}

std::expected<struct stat, std::string> stat_following_links(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  return st;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // Read straight into the text, sized from the file once: no bounce buffer, no regrowing. The
  // size is only a first guess (the file may grow or shrink while read): reading goes on to its end.
  struct stat st {};
  // The extra byte leaves room for the read that reports the end: a 10-byte file gets room 11, the
  // first read takes 10, the second asks for 1 and gets 0, with no doubling. A reported size of 0
  // is not trusted to mean empty, since files such as those in /proc report 0 and still have
  // content.
  std::size_t room = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  std::string out;
  std::size_t used = 0;
  for (;;) {
    // Keeps the count passed to read above zero: a zero-length read returns 0, which would be
    // taken for the end of the file.
    if (used == room) room *= 2;
    out.resize(room);
    ssize_t n = ::read(fd, out.data() + used, room - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the zero-filled tail, which the NUL search below would otherwise find.
  out.resize(used);
  if (!unicode::is_valid_utf8(out)) return std::unexpected(not_utf8_text(out));
  // NUL is valid UTF-8 but no text: a binary file, or UTF-16 of ASCII letters without its mark.
  if (const std::size_t nul = out.find('\0'); nul != std::string::npos) {
    if (looks_like_utf16(out)) return std::unexpected(not_utf8_text(out));
    const auto line = std::count(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(nul), '\n') + 1;
    return std::unexpected("第 " + std::to_string(line) + " 行含有 NUL 字节，不是文本内容，无法导入。");
  }
  return out;
}

bool looks_like_utf16(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return true;
  // Mostly NULs at one parity of the first bytes: ASCII letters as 16-bit units.
  const std::size_t pairs = std::min<std::size_t>(bytes.size() / 2, 64);
  // Three quarters of the pairs must have their NUL on the same side. The bytes 'A' 0 'B' 0 make 2
  // pairs with odd = 2, and 2 * 4 >= 2 * 3 holds. Input under two bytes makes no pair; without the
  // pairs > 0 test, 0 >= 0 would call it UTF-16.
  std::size_t even = 0, odd = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    even += bytes[2 * i] == '\0';
    odd += bytes[2 * i + 1] == '\0';
  }
  return pairs > 0 && (even * 4 >= pairs * 3 || odd * 4 >= pairs * 3);
}

std::string not_utf8_text(std::string_view bytes) {
  if (looks_like_utf16(bytes)) {
    return "第 1 行含有不是 UTF-8 编码的字节（文件是 UTF-16 编码），请把文件另存为 UTF-8 编码后重新导入。";
  }
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const unicode::Decoded d = unicode::decode_next(bytes, pos);
    if (!d.valid) break;
    pos += d.length;
  }
  const auto line = std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pos), '\n') + 1;
  return "第 " + std::to_string(line) + " 行含有不是 UTF-8 编码的字节，请把文件另存为 UTF-8 编码后重新导入。";
}

// "/a/b/" ends in an empty name, so the loop steps up to "/a/b" and the result is "b". "/" has no
// relative part, which ends the loop and gives the fallback.
std::string final_name_or(const std::filesystem::path& path, std::string_view fallback) {
  std::filesystem::path p = path;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  std::string name = p.filename().native();
  if (name.empty() || name == "." || name == ".." || !unicode::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

std::string path_text_lossy(const std::filesystem::path& path) { return unicode::lossy_utf8(path.native()); }

VelmoraSourceFile new_source_file(std::string_view id, std::string_view filename, std::string_view relative_path,
                                  std::string_view format, json::StringList block_ids) {
  VelmoraSourceFile file;
  file.id = std::string(id);
  file.filename = std::string(filename);
  file.relative_path = std::string(relative_path);
  file.format = std::string(format);
  file.source_lang = std::string(kDefaultSourceLang);
  file.target_lang = std::string(kDefaultTargetLang);
  file.translation_status = std::string(kStatusUntranslated);
  file.block_ids = std::move(block_ids);
  return file;
}

NewJobNames names_for(const std::filesystem::path& path, const StoreEnvironment& env) {
  JobIdStamp stamp = new_job_id_stamp(path, env);
  NewJobNames names;
  names.job_id = stamp.id;
  names.time = stamp.millis;
  names.filename = final_name_or(path, "untitled");
  names.document_id = "document-" + stamp.id;
  return names;
}

VelmoraJobBundle one_file_bundle(const NewJobNames& names, const std::filesystem::path& path, SourceFormat format,
                                 ParsedSource parsed) {
  const std::string format_text(source_format_text(format));
  VelmoraJobBundle bundle;
  VelmoraDocument& doc = bundle.document;
  doc.id = names.document_id;
  doc.filename = names.filename;
  doc.format = format_text;
  doc.source_lang = std::string(kDefaultSourceLang);
  doc.target_lang = std::string(kDefaultTargetLang);
  // The block ids must be collected before the next statement moves the blocks out of `parsed`.
  doc.files.push_back(
      new_source_file(kDefaultFileId, names.filename, names.filename, format_text, collect_block_ids(parsed.blocks)));
  doc.blocks = std::move(parsed.blocks);
  doc.extraction_status = "done";

  VelmoraJobSummary& job = bundle.job;
  job.id = names.job_id;
  job.filename = names.filename;
  job.format = format_text;
  job.source_path = path_text_lossy(path);
  job.source_filename = names.filename;
  job.source_kind = std::string(kSourceKindFile);
  job.file_count = 1;
  // A separate copy, so it has to follow the push_back above; later changes to doc.files do not
  // reach it.
  job.source_files = doc.files;
  job.status = std::string(kJobReady);
  job.created_at = names.time;
  job.updated_at = names.time;
  job.target_lang = std::string(kDefaultTargetLang);
  bundle.segments = std::move(parsed.segments);
  return bundle;
}

}  // namespace velmora::jobs
