#include "pdf_pages/pdf_files.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/unicode.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/runtime.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) { return unicode::lossy_utf8(path.native()); }

}  // namespace

std::expected<PdfAssets, std::string> get_velmora_pdf_assets(const app::AppHandle& app, std::string_view job_id) {
  auto jobs_dir = jobs::resolve_jobs_dir(app);
  if (!jobs_dir) return std::unexpected(std::move(jobs_dir).error());
  auto source = jobs::job_source_pdf_path(*jobs_dir, job_id);
  if (!source) return std::unexpected(std::move(source).error());
  if (!is_existing_regular_file(*source)) return std::unexpected(std::string("项目缓存里找不到源 PDF。"));
  auto translated = jobs::job_translated_pdf_path(*jobs_dir, job_id);
  if (!translated) return std::unexpected(std::move(translated).error());
  PdfAssets assets;
  assets.source_pdf = path_text(*source);
  if (is_existing_regular_file(*translated)) assets.translated_pdf = path_text(*translated);
  return assets;
}

std::expected<std::vector<std::uint8_t>, std::string> read_velmora_pdf_bytes(const app::AppHandle& app,
                                                                             std::string_view job_id,
                                                                             std::string_view kind) {
  auto path = pdf_path_for_kind(app, job_id, kind);
  if (!path) return std::unexpected(std::move(path).error());
  if (!is_existing_regular_file(*path)) return std::unexpected("文件不存在: " + path->string());
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::unexpected("读取 PDF 失败: " + jobs::os_error_text(errno));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("读取 PDF 失败: " + jobs::os_error_text(errno));
  return bytes;
}

}  // namespace velmora::pdf_pages
