/*
 * Renders one PDF page to PNG bytes, for a job's PDF of a given kind or for the translated version
 * of one page. Both commands resolve a file and pass it to render_pdf_page_png, which clamps the
 * width, tries the cache, checks the page's content size and only then takes the PDFium lock.
 * Under that lock render_uncached binds the library, draws page and form fields into a bitmap and
 * encodes it. A successful image goes into the cache when a cache and a file stamp are available.
 */
#include "pdf_pages/rasterize.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "platform/pdf_objects.h"
#include "platform/png_encoder.h"
#include "platform/unicode.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/page_state.h"
#include "pdf_pages/pdf_job.h"
#include "pdf_pages/pdfium_binding.h"
#include "platform/try.h"
#include "velmora_jobs/store/job_loading.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {

namespace {

// What PDFium's form environment is handed: a zeroed FPDF_FORMFILLINFO of version 1 (no
// callbacks), larger than any version of the struct.
struct FormFillInfo {
  // Must stay the first member, because PDFium reads the version at the start of the struct.
  int version = 1;
  std::array<void*, 64> callbacks{};
};

// Releases whatever of one render exists, in reverse order of acquisition.
struct RenderResources {
  explicit RenderResources(const PdfiumApi& a) : api(a) {}
  RenderResources(const RenderResources&) = delete;
  RenderResources& operator=(const RenderResources&) = delete;
  const PdfiumApi& api;
  FPDF_DOCUMENT document = nullptr;
  FPDF_PAGE page = nullptr;
  FPDF_BITMAP bitmap = nullptr;
  FPDF_FORMHANDLE form = nullptr;
  // PDFium keeps a pointer to this while the form environment exists, so it lives here beside the
  // handle and not in a local scope.
  FormFillInfo form_info;
  ~RenderResources() {
    // Each handle is tested, so a return at any stage of the render releases just what was
    // acquired. The document closes last because the page and the form environment depend on it.
    if (bitmap) api.FPDFBitmap_Destroy(bitmap);
    if (page) api.FPDF_ClosePage(page);
    if (form && api.FPDFDOC_ExitFormFillEnvironment) api.FPDFDOC_ExitFormFillEnvironment(form);
    if (document) api.FPDF_CloseDocument(document);
  }
};

// The file's identity for the cache: size and modification time; none when it cannot be read
// (the render then fails on its own and nothing is cached).
std::optional<std::pair<std::uint64_t, std::int64_t>> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
  return std::pair{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::expected<std::vector<std::uint8_t>, PdfJobError> render_uncached(const commands::AppHandle& app,
                                                                      const std::filesystem::path& path,
                                                                      std::uint32_t page_index, std::uint32_t width)
    REQUIRES(pdfium_mutex()) {
  auto bound = bind_pdfium(app);
  if (!bound) return std::unexpected(PdfJobError::runtime_not_ready(bound.error()));
  const PdfiumApi& api = **bound;
  RenderResources r(api);
  r.document = api.FPDF_LoadDocument(path.c_str(), nullptr);
  if (!r.document) {
    unsigned long code = api.FPDF_GetLastError();
    if (code == FPDF_ERR_PASSWORD) return std::unexpected(PdfJobError::encrypted());
    return std::unexpected(PdfJobError::parse_failed("打开 PDF 失败: " + pdfium_error_description(code)));
  }
  // A negative count becomes 0, which makes the range check below reject whatever index was asked
  // for.
  int count = std::max(api.FPDF_GetPageCount(r.document), 0);
  if (page_index >= static_cast<std::uint32_t>(count)) {
    return std::unexpected(PdfJobError::read_failed(
        fmt::format("页码越界：请求第 {} 页，共 {} 页", static_cast<std::uint64_t>(page_index) + 1, count)));
  }
  // Widened before adding 1, so that the largest 32-bit index does not wrap to page 0.
  const std::uint64_t page_number = static_cast<std::uint64_t>(page_index) + 1;
  r.page = api.FPDF_LoadPage(r.document, static_cast<int>(page_index));
  if (!r.page) {
    return std::unexpected(PdfJobError::parse_failed(
        fmt::format("读取第 {} 页失败: {}", page_number, pdfium_error_description(api.FPDF_GetLastError()))));
  }
  float page_width = api.FPDF_GetPageWidthF(r.page);
  float page_height = api.FPDF_GetPageHeightF(r.page);
  // Written as negated comparisons so that NaN is refused as well as zero and negative sizes;
  // render_size divides by these values.
  if (!(page_width > 0) || !(page_height > 0)) {
    return std::unexpected(PdfJobError::parse_failed(fmt::format("渲染第 {} 页失败: 页面尺寸无效", page_number)));
  }
  // The width may come back smaller than requested, so the bitmap, the drawing and the encoder
  // must all use the returned one.
  const auto [bitmap_width, height] = render_size(width, page_width, page_height);
  width = bitmap_width;
  // With a null buffer and stride 0, PDFium allocates the pixels and chooses the stride itself.
  r.bitmap = api.FPDFBitmap_CreateEx(static_cast<int>(width), height, FPDFBitmap_BGRA, nullptr, 0);
  if (!r.bitmap) {
    return std::unexpected(PdfJobError::parse_failed(fmt::format("渲染第 {} 页失败: 无法创建位图", page_number)));
  }
  // Opaque white first: a page need not paint its own background, and unpainted areas would
  // otherwise not look like paper.
  api.FPDFBitmap_FillRect(r.bitmap, 0, 0, static_cast<int>(width), height, 0xFFFFFFFF);
  const int flags = FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER;
  api.FPDF_RenderPageBitmap(r.bitmap, r.page, 0, 0, static_cast<int>(width), height, 0, flags);
  // Form fields are drawn in a second pass over the finished page. Form type 0 means the document
  // has no form; a library lacking one of these functions yields the page without this pass.
  if (api.FPDF_GetFormType && api.FPDFDOC_InitFormFillEnvironment && api.FPDF_FFLDraw &&
      api.FPDF_GetFormType(r.document) != 0) {
    r.form = api.FPDFDOC_InitFormFillEnvironment(r.document, &r.form_info);
    if (r.form) api.FPDF_FFLDraw(r.form, r.bitmap, r.page, 0, 0, static_cast<int>(width), height, 0, flags);
  }
  auto* buffer = static_cast<const std::uint8_t*>(api.FPDFBitmap_GetBuffer(r.bitmap));
  int stride = api.FPDFBitmap_GetStride(r.bitmap);
  // Four bytes per pixel: a width of 100 needs a stride of at least 400, or the encoder would read
  // past the end of a row.
  if (!buffer || stride < static_cast<int>(width) * 4) {
    return std::unexpected(PdfJobError::parse_failed("位图转换失败: 位图缓冲区不可用"));
  }
  // With FPDF_REVERSE_BYTE_ORDER the BGRA bitmap holds R, G, B, A: already the PNG's order.
  auto png = png::encode_rgba(buffer, width, static_cast<std::uint32_t>(height), static_cast<std::size_t>(stride));
  if (!png) return std::unexpected(PdfJobError::parse_failed("PNG 编码失败: " + png.error()));
  return std::move(*png);
}

}  // namespace

RenderSize render_size(std::uint32_t width, double page_width, double page_height) {
  // Adding 0.5 before truncating rounds to the nearest pixel. Width 1000 on a 595 x 842 page gives
  // 1415.13, so a height of 1415 if the cap allows it. A very flat page still gets 1 row.
  const double scaled = static_cast<double>(width) * page_height / page_width;
  if (scaled + 0.5 <= kMaxRenderHeight) return {width, static_cast<int>(std::max(scaled + 0.5, 1.0))};
  // A page too tall for the cap keeps its proportions: narrower rather than squashed.
  const double narrowed = static_cast<double>(kMaxRenderHeight) * page_width / page_height;
  // A page 100 times as tall as it is wide gets about a hundredth of the cap as its width, but at
  // least 1.
  return {static_cast<std::uint32_t>(std::max(narrowed + 0.5, 1.0)), kMaxRenderHeight};
}

std::expected<void, PdfJobError> check_page_content_size(const std::filesystem::path& path,
                                                         const std::vector<std::uint32_t>& page_numbers) {
  auto over = pdf_objects::pages_over_content_limit(path, page_numbers, kMaxPageContentBytes);
  // A file the object parser cannot read passes here; opening it in PDFium then decides and
  // supplies the error.
  if (!over || over->empty()) return {};
  return std::unexpected(PdfJobError::over_processing_limit(
      fmt::format("第 {} 页的内容解压后超过 {} MiB。", over->front(), kMaxPageContentBytes >> 20)));
}

std::uint32_t clamp_render_width(std::uint32_t requested) {
  return std::clamp(requested, kMinRenderWidth, kMaxRenderWidth);
}

std::expected<std::vector<std::uint8_t>, PdfJobError> render_pdf_page_png(const commands::AppHandle& app,
                                                                          PngCache* cache,
                                                                          const std::filesystem::path& path,
                                                                          std::uint32_t page_index,
                                                                          std::uint32_t requested_width) {
  // Clamped before the key is built, so requests beyond the same limit share one cache entry.
  const std::uint32_t width = clamp_render_width(requested_width);
  if (!unicode::is_valid_utf8(path.native())) {
    return std::unexpected(PdfJobError::read_failed("PDF 路径包含无效字符。"));
  }
  std::optional<PngCacheKey> key;
  if (cache) {
    // The stamp is taken before rendering. If the file is replaced meanwhile, the picture is
    // stored under the old stamp, and a later request with the new stamp misses it.
    if (auto stamp = file_stamp(path)) key = PngCacheKey{path.native(), page_index, width, stamp->first, stamp->second};
  }
  if (key) {
    if (auto hit = cache->lookup(*key)) return std::move(*hit);
  }
  // Done before taking the PDFium lock, so inspecting a large page does not hold up other renders.
  if (auto sized = check_page_content_size(path, {page_index + 1}); !sized) return std::unexpected(sized.error());
  platform::MutexLock lock(pdfium_mutex());
  auto png = render_uncached(app, path, page_index, width);
  // Failures are not stored, so the next request tries again. Two callers that miss together both
  // render, and the later insert replaces the earlier one.
  if (png && key) cache->insert(*key, *png);
  return png;
}

std::string resolve_target_lang(const jobs::VelmoraJobBundle& bundle, const std::optional<std::string>& requested) {
  // Trimming only decides whether the request is blank; the text is returned with its spaces. Next
  // come the first file's language, if set, and then the document's.
  if (requested && !unicode::trim(*requested).empty()) return *requested;
  const auto& files = bundle.document.files;
  if (!files.empty() && files.front().target_lang) return *files.front().target_lang;
  return bundle.document.target_lang;
}

std::expected<std::vector<std::uint8_t>, std::string> render_velmora_pdf_page_as_png(
    const commands::AppHandle& app, PngCache* cache, std::string_view job_id, std::string_view kind,
    std::uint32_t page_index, std::uint32_t target_width) {
  auto path = pdf_path_for_kind(app, job_id, kind);
  if (!path) return std::unexpected(std::move(path).error());
  if (!is_existing_regular_file(*path)) return std::unexpected("文件不存在: " + path->string());
  auto png = render_pdf_page_png(app, cache, *path, page_index, target_width);
  if (!png) return std::unexpected(pdf_job_error_message(png.error()));
  return std::move(*png);
}

std::expected<std::vector<std::uint8_t>, std::string> render_velmora_pdf_translated_page_as_png(
    const commands::AppHandle& app, PngCache* cache, std::string_view job_id, std::uint32_t page_number,
    const std::optional<std::string>& target_lang, std::uint32_t target_width) {
  if (page_number == 0) return std::unexpected(std::string("页码必须从 1 开始。"));
  VELMORA_TRY_ASSIGN(PdfJob job, locate_pdf_job(app, job_id, ""));
  VELMORA_TRY_ASSIGN(const auto bundle, jobs::load_job_bundle(job.jobs_dir, job_id, jobs::app_store(app)));
  // The language is settled only here, because its fallbacks come from the bundle, which is loaded
  // from the located job.
  job = job.in_lang(LangKey(resolve_target_lang(bundle, target_lang)));
  VELMORA_TRY_ASSIGN(const auto source, jobs::job_file_path(job.job_dir, "source.pdf"));
  // Counted before the page-state lock is taken, so waiting for PDFium does not block others on
  // that lock.
  auto count = pdfium_page_count(app, source);
  if (!count) return std::unexpected(pdf_job_error_message(count.error()));
  std::optional<std::filesystem::path> artifact;
  {
    // The load may migrate an older state's files; the render itself needs no lock.
    auto lock = lock_page_state(*job.store_tables, job.job_dir, job.lang);
    auto state = load_pdf_page_state(job.job_dir, *count, job.lang, app.environment());
    if (!state) return std::unexpected(std::move(state).error());
    artifact = find_translated_page_artifact(job.job_dir, state->pages, job.lang, page_number);
  }
  if (!artifact) return std::unexpected(fmt::format("第 {} 页还没有译文 PDF。", page_number));
  // The artefact holds the translated page as its first page, so the index is 0 whatever
  // page_number is.
  auto png = render_pdf_page_png(app, cache, *artifact, 0, target_width);
  if (!png) return std::unexpected(pdf_job_error_message(png.error()));
  return std::move(*png);
}

}  // namespace velmora::pdf_pages
