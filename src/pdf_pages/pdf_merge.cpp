#include "pdf_pages/pdf_merge.h"

#include <fmt/format.h>
#include <vector>

#include "platform/pdf_objects.h"

namespace velmora::pdf_pages {

namespace fs = std::filesystem;

std::expected<void, std::string> merge_translated_pdf(const fs::path& source, const TranslatedPageChooser& choose,
                                                      const fs::path& output, const platform::Environment& env) {
  pdf_objects::PdfMerger merger;
  auto source_doc = merger.open(source);
  if (!source_doc) return std::unexpected("无法读取源 PDF 用于导出: " + source_doc.error());
  const std::uint32_t page_count = merger.page_count(*source_doc);
  if (page_count == 0) return std::unexpected(std::string("源 PDF 没有页面，无法导出。"));
  merger.link_pages_by_index(*source_doc);

  // Every file is read before anything is merged or written. The source serves all of its own
  // pages from one parse. A page file is parsed here for its check and again when its page is
  // added, and let go of once its page is in: holding hundreds of parsed page files at once
  // is what a long document's merge would cost in memory.
  struct PlanEntry {
    std::optional<fs::path> artifact;
    std::uint32_t page_number;  // in the file that supplies the page
    std::uint32_t pages_there;
  };
  std::vector<PlanEntry> plan;
  plan.reserve(page_count);
  for (std::uint32_t n = 1; n <= page_count; ++n) {
    std::optional<fs::path> artifact = choose(n);
    if (!artifact) {
      plan.push_back({std::nullopt, n, page_count});
      continue;
    }
    auto pages = pdf_objects::count_pages(*artifact);
    if (!pages) return std::unexpected(fmt::format("无法读取 PDF 页面 {}: {}", artifact->string(), pages.error()));
    plan.push_back({std::move(artifact), 1, *pages});
  }
  for (const PlanEntry& entry : plan) {
    if (entry.page_number > entry.pages_there) {
      return std::unexpected(fmt::format("PDF 中不存在第 {} 页。", entry.page_number));
    }
  }

  std::size_t last_document = *source_doc;
  for (std::uint32_t n = 1; n <= page_count; ++n) {
    const PlanEntry& entry = plan[n - 1];
    std::size_t document = *source_doc;
    if (entry.artifact) {
      auto doc = merger.open(*entry.artifact);
      if (!doc) return std::unexpected(fmt::format("无法读取 PDF 页面 {}: {}", entry.artifact->string(), doc.error()));
      if (merger.page_count(*doc) < 1) return std::unexpected(std::string("PDF 中不存在第 1 页。"));
      document = *doc;
    }
    // A translated page shows the source page's form widgets, so the fields keep their values.
    std::optional<pdf_objects::PdfMerger::PageRef> widgets;
    if (document != *source_doc) widgets = pdf_objects::PdfMerger::PageRef{*source_doc, n};
    if (auto added = merger.add_page(document, entry.page_number, widgets); !added) {
      return std::unexpected("无法读取 PDF 页面对象: " + added.error());
    }
    // The last page's file gives the catalog below: it is kept until then.
    if (document != *source_doc && n != page_count) {
      if (auto released = merger.release(document); !released) {
        return std::unexpected("无法读取 PDF 页面对象: " + released.error());
      }
    }
    last_document = document;
  }
  // The catalog of the file that supplies the last page wins, but the form is the source's:
  // its fields are the widgets of the source pages.
  if (auto catalog = merger.use_catalog_of(last_document); !catalog) {
    return std::unexpected("无法读取 PDF 页面对象: " + catalog.error());
  }
  if (auto form = merger.use_form_of(*source_doc); !form) {
    return std::unexpected("无法读取 PDF 页面对象: " + form.error());
  }

  std::error_code ec;
  if (output.has_parent_path()) {
    fs::create_directories(output.parent_path(), ec);
    if (ec) return std::unexpected("无法创建 PDF 导出目录: " + ec.message());
  }
  // Through the environment's replacement: every write and the final size are checked, and the
  // finished file must open with every page before it takes the old export's place.
  std::string merge_error;
  files::ReplaceOptions options;
  options.check = [&](const fs::path& written) -> std::optional<std::string> {
    if (!merge_error.empty()) return merge_error;
    auto pages = pdf_objects::count_pages(written);
    if (!pages) return "合并后的 PDF 无法打开: " + pages.error();
    if (*pages != page_count) return fmt::format("合并后的 PDF 有 {} 页，应为 {} 页。", *pages, page_count);
    return std::nullopt;
  };
  auto replaced = env.replace_file_pieces(
      output,
      [&](const files::PieceSink& put) {
        if (auto written = merger.write(put); !written) merge_error = written.error();
      },
      options);
  if (!replaced) return std::unexpected("无法写入完整译文 PDF: " + replaced.error().cause);
  return {};
}

}  // namespace velmora::pdf_pages
