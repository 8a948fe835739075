// pdf_export.h: the translated PDF of one target language, assembled from the job's source and
// its page files into exports/translated.pdf, then copied to the path the user chose and
// stamped into the job index.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "pdf_pages/page_state.h"
#include "velmora_jobs/store/result_forms.h"

namespace velmora::pdf_pages {

inline constexpr std::string_view kExportedTranslation = "翻译后 PDF 已导出。";
inline constexpr std::string_view kExportedOnlySource = "还没有已翻译的页面，导出的 PDF 与原文相同。";
inline constexpr std::string_view kExportedWithoutText =
    "页面没有需要翻译的文本（只有图像、代码，或无法提取的文字），导出的 PDF 与原文相同。";

// Page n is page 1 of the first page file (is_job_page_file: inside the job folder with its
// links followed) of its first record that holds one (holds_page_artifact: "translated" with a
// path, or "failed" keeping its earlier translated page): the record path,
// pdf-pages/<key>/page-NNNN.pdf, pdf-pages/page-NNNN.pdf; else page n of the source. Texts as
// merge_translated_pdf. `lang` is the state's language as opened.
// The answer is the number of pages taken from page files that show translated text (a
// record without counts is taken to).
[[nodiscard]] std::expected<std::uint32_t, std::string> build_translated_pdf(
    const std::filesystem::path& source_pdf, const std::filesystem::path& job_dir, const LangKey& lang,
    const PdfPageTranslationState& state, const std::filesystem::path& output, const platform::Environment& env);

// The command. The chosen path is checked first, as the text exports check theirs
// (check_export_target), so a refused target leaves exports/translated.pdf as it was; after the
// merge its folder is made and the copy goes to a temporary sibling in the chosen folder and
// is renamed over the chosen file, so an existing file there (or a link) is replaced whole or
// not at all. Texts: the page count's PdfJobError text, the job loading and page state texts,
// those of build_translated_pdf, prepare_export_target's, "复制翻译后 PDF 失败: ",
// "项目索引不存在，无法记录导出状态。" and the index writer's. The answer's message says when no
// page is translated (kExportedOnlySource, kExportedWithoutText): the file is then the source's
// pages, not a translation.
[[nodiscard]] std::expected<jobs::ExportJobFileResult, std::string> export_velmora_translated_pdf(
    const commands::AppHandle& app, std::string_view job_id, const std::optional<std::string>& target_lang,
    std::string_view target_path);

}  // namespace velmora::pdf_pages
