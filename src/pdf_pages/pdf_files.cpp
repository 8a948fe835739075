/*
 * Answers where a job's source and exported PDFs lie, and reads one of them into memory by kind.
 * Both commands work out paths from the job id on each call and keep nothing between calls. The
 * reader opens the file first and judges the open descriptor, so the check and the reads concern
 * the same file.
 */
#include "pdf_pages/pdf_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unicode.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/pdf_job.h"
#include "platform/try.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) { return unicode::lossy_utf8(path.native()); }

}  // namespace

std::expected<PdfAssets, std::string> get_velmora_pdf_assets(const commands::AppHandle& app, std::string_view job_id) {
  VELMORA_TRY_ASSIGN(const PdfJob job, locate_pdf_job(app, job_id, ""));
  VELMORA_TRY_ASSIGN(const fs::path source, jobs::job_file_path(job.job_dir, "source.pdf"));
  // The source is required, while a missing export further down only leaves translated_pdf unset.
  if (!is_existing_regular_file(source)) return std::unexpected(std::string("项目缓存里找不到源 PDF。"));
  VELMORA_TRY_ASSIGN(const fs::path translated,
                     jobs::job_file_path(job.job_dir, fs::path(jobs::kExportsDirName) / "translated.pdf"));
  PdfAssets assets;
  assets.source_pdf = path_text(source);
  if (is_existing_regular_file(translated)) assets.translated_pdf = path_text(translated);
  return assets;
}

std::expected<std::vector<std::uint8_t>, std::string> read_velmora_pdf_bytes(const commands::AppHandle& app,
                                                                             std::string_view job_id,
                                                                             std::string_view kind) {
  auto path = pdf_path_for_kind(app, job_id, kind);
  if (!path) return std::unexpected(std::move(path).error());
  // The path was checked free of links; the open does not follow one planted since, and what
  // is read is what fstat saw as a regular file (no FIFO to hang on, no /etc/shadow).
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  // The order matters: fstat runs only on a descriptor that opened, and only such a one is closed.
  // A missing file, a link, a folder and a FIFO all end in the same message.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return std::unexpected("文件不存在: " + path->string());
  }
  std::vector<std::uint8_t> bytes;
  // The size is only a hint for the allocation; the loop reads until end of file, so a file that
  // grows or shrinks meanwhile is returned as found. At 150000 bytes the reads can give 65536,
  // 65536 and 18928, then 0.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the call before any byte arrived, so repeating it loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected("读取 PDF 失败: " + jobs::os_error_text(error));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace velmora::pdf_pages
