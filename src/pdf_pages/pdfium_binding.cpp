/*
 * Finds libpdfium.so, binds its functions by name and keeps the function table per resource
 * folder, so later calls reuse it. A caller takes pdfium_mutex(), asks bind_pdfium for the table,
 * and uses it while still holding the lock. load_library fills the table, and the library is
 * initialised before the binding is stored. The page count and the runtime probe build on that
 * path and take the lock themselves.
 */
#include "pdf_pages/pdfium_binding.h"
#include "pdf_pages/pdf_job.h"

#include <dlfcn.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/echo.h"
#include "platform/unicode.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {

namespace {

// By resource folder; entries are never removed.
std::map<std::filesystem::path, PdfiumApi> g_bindings GUARDED_BY(pdfium_mutex());

std::optional<std::filesystem::path> resource_folder(const commands::AppHandle& app) {
  auto dir = app.resource_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

bool is_existing_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// On failure the slot keeps its value, null in a fresh PdfiumApi. Only the first missing name is
// recorded, so the error names one function even if several are absent.
template <class F>
bool bind_symbol(void* library, const char* name, F& slot, std::string& missing) {
  void* symbol = dlsym(library, name);
  if (!symbol) {
    if (missing.empty()) missing = name;
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

std::expected<PdfiumApi, std::string> load_library(const std::filesystem::path& path) {
  // RTLD_NOW resolves the library's undefined symbols here, so an unmet dependency fails as a load
  // error instead of in the middle of a render. RTLD_LOCAL keeps its symbols out of the lookup for
  // libraries loaded later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    return std::unexpected(std::string(why ? why : "dlopen failed"));
  }
  PdfiumApi api;
  std::string missing;
#define VELMORA_BIND(name) bind_symbol(library, #name, api.name, missing)
  VELMORA_BIND(FPDF_InitLibrary);
  VELMORA_BIND(FPDF_LoadDocument);
  VELMORA_BIND(FPDF_GetLastError);
  VELMORA_BIND(FPDF_GetPageCount);
  VELMORA_BIND(FPDF_CloseDocument);
  VELMORA_BIND(FPDF_LoadPage);
  VELMORA_BIND(FPDF_GetPageWidthF);
  VELMORA_BIND(FPDF_GetPageHeightF);
  VELMORA_BIND(FPDF_ClosePage);
  VELMORA_BIND(FPDFBitmap_CreateEx);
  VELMORA_BIND(FPDFBitmap_FillRect);
  VELMORA_BIND(FPDFBitmap_GetBuffer);
  VELMORA_BIND(FPDFBitmap_GetStride);
  VELMORA_BIND(FPDFBitmap_Destroy);
  VELMORA_BIND(FPDF_RenderPageBitmap);
  if (!missing.empty()) {
    // The library stays loaded: unloading a half-bound library buys nothing.
    return std::unexpected("缺少导出函数 " + missing);
  }
  // Names collected here are not checked: a library without form support still binds, and its null
  // pointers tell the renderer to skip form drawing.
  std::string optional_missing;
  bind_symbol(library, "FPDF_GetFormType", api.FPDF_GetFormType, optional_missing);
  bind_symbol(library, "FPDFDOC_InitFormFillEnvironment", api.FPDFDOC_InitFormFillEnvironment, optional_missing);
  bind_symbol(library, "FPDFDOC_ExitFormFillEnvironment", api.FPDFDOC_ExitFormFillEnvironment, optional_missing);
  bind_symbol(library, "FPDF_FFLDraw", api.FPDF_FFLDraw, optional_missing);
#undef VELMORA_BIND
  return api;
}

// An absent, unreadable or non-UTF-8 file gives none; an empty one gives an empty tag.
std::optional<std::string> read_version_tag(const std::filesystem::path& library) {
  std::ifstream in(library.parent_path() / "VERSION", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string content = text.str();
  if (!unicode::is_valid_utf8(content)) return std::nullopt;
  return std::string(unicode::trim(content));
}

}  // namespace

// Process-wide like the library it guards: PDFium is loaded once per process and is not
// thread-safe. Never destroyed: a render may end while statics are torn down.
platform::Mutex& pdfium_mutex() {
  static platform::Mutex* mutex = new platform::Mutex;
  return *mutex;
}

std::optional<std::filesystem::path> locate_pdfium_library(const commands::AppHandle& app) {
  auto resources = resource_folder(app);
  if (!resources) return std::nullopt;
  const std::filesystem::path relative{std::string(kPdfiumRelativePath)};
  // With resources in /opt/app, /opt/app/resources/... is tried first, then
  // /opt/app/_up_/resources/....
  for (const std::filesystem::path& candidate : {*resources / relative, *resources / "_up_" / relative}) {
    if (is_existing_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<const PdfiumApi*, std::string> bind_pdfium(const commands::AppHandle& app) {
  const auto resources = resource_folder(app);
  if (!resources) return std::unexpected(std::string(kPdfiumNotFoundMessage));
  // A known folder is answered without looking at the disk again. The pointer stays valid because
  // std::map does not move its nodes when others are inserted.
  if (auto bound = g_bindings.find(*resources); bound != g_bindings.end()) return &bound->second;
  auto path = locate_pdfium_library(app);
  if (!path) return std::unexpected(std::string(kPdfiumNotFoundMessage));
  auto api = load_library(*path);
  if (!api) return std::unexpected("加载 pdfium 失败 (" + path->string() + "): " + api.error());
  // PDFium must be initialised before its other functions are used. The early return above keeps
  // this from running again for a folder already bound.
  api->FPDF_InitLibrary();
  return &g_bindings.insert_or_assign(*resources, *api).first->second;
}

PdfRuntimeProbe probe_pdf_runtime(const commands::AppHandle& app) {
  PdfRuntimeProbe probe;
  auto path = locate_pdfium_library(app);
  if (path) {
    probe.pdfium_lib_path = path->string();
    probe.pdfium_version_tag = read_version_tag(*path);
  }
  // The lock is taken only now: locating the library and reading its VERSION need no PDFium call.
  // Path and tag can therefore be set even when loading fails, with the cause in error.
  platform::MutexLock lock(pdfium_mutex());
  if (auto bound = bind_pdfium(app); bound) {
    probe.pdfium_lib_loaded = true;
  } else {
    probe.error = bound.error();
  }
  return probe;
}

std::string pdfium_error_description(unsigned long code) {
  switch (code) {
    case FPDF_ERR_SUCCESS: return "PDF 库没有给出原因，文件可能已损坏";
    case FPDF_ERR_FILE: return "文件不存在或无法打开 (FPDF_ERR_FILE)";
    case FPDF_ERR_FORMAT: return "不是 PDF 文件或文件已损坏 (FPDF_ERR_FORMAT)";
    case FPDF_ERR_PASSWORD: return "需要密码 (FPDF_ERR_PASSWORD)";
    case FPDF_ERR_SECURITY: return "不支持的安全处理 (FPDF_ERR_SECURITY)";
    case FPDF_ERR_PAGE: return "页面不存在或内容错误 (FPDF_ERR_PAGE)";
    // FPDF_ERR_UNKNOWN ends here too, so code 1 reads "未知错误 (PDFium 错误码 1)".
    default: return "未知错误 (PDFium 错误码 " + std::to_string(code) + ")";
  }
}

std::expected<std::uint32_t, PdfJobError> pdfium_page_count(const commands::AppHandle& app,
                                                            const std::filesystem::path& path) {
  platform::MutexLock lock(pdfium_mutex());
  auto bound = bind_pdfium(app);
  if (!bound) return std::unexpected(PdfJobError::runtime_not_ready(bound.error()));
  if (!unicode::is_valid_utf8(path.native())) {
    return std::unexpected(PdfJobError::read_failed("PDF 路径包含无效字符。"));
  }
  const PdfiumApi& api = **bound;
  FPDF_DOCUMENT document = api.FPDF_LoadDocument(path.c_str(), nullptr);
  if (!document) {
    // Read at once, since a further PDFium call may replace the last error.
    unsigned long code = api.FPDF_GetLastError();
    if (code == FPDF_ERR_PASSWORD) return std::unexpected(PdfJobError::encrypted());
    return std::unexpected(PdfJobError::parse_failed("打开 PDF 失败: " + pdfium_error_description(code)));
  }
  int count = api.FPDF_GetPageCount(document);
  api.FPDF_CloseDocument(document);
  // A negative count becomes 0 rather than wrapping to a huge unsigned number.
  return static_cast<std::uint32_t>(count < 0 ? 0 : count);
}

std::expected<std::uint32_t, std::string> count_velmora_pdf_pages(const commands::AppHandle& app,
                                                                  std::string_view job_id, std::string_view kind) {
  auto path = pdf_path_for_kind(app, job_id, kind);
  if (!path) return std::unexpected(std::move(path).error());
  // Checked first so that a missing file gets its own text instead of PDFium's open error.
  if (!is_existing_regular_file(*path)) return std::unexpected("文件不存在: " + path->string());
  auto count = pdfium_page_count(app, *path);
  if (!count) return std::unexpected(pdf_job_error_message(count.error()));
  return *count;
}

}  // namespace velmora::pdf_pages
