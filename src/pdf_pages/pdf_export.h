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

namespace velmora::jobs {

// Page n is page 1 of the first page file (is_job_page_file: inside the job folder with its
// links followed) of its first "translated" record with a path: the record path,
// pdf-pages/<key>/page-NNNN.pdf, pdf-pages/page-NNNN.pdf; else page n of the source. Texts as
// merge_translated_pdf.
[[nodiscard]] std::expected<void, std::string> build_translated_pdf(const std::filesystem::path& source_pdf,
                                                                    const std::filesystem::path& job_dir,
                                                                    const pdf_pages::PdfPageTranslationState& state,
                                                                    const std::filesystem::path& output);

// The command. The chosen path is checked first, as the text exports check theirs
// (check_export_target), so a refused target leaves exports/translated.pdf as it was; after the
// merge its folder is made and the copy goes to a temporary sibling in the chosen folder and
// is renamed over the chosen file, so an existing file there (or a link) is replaced whole or
// not at all. Texts: the page count's PdfJobError text, the job loading and page state texts,
// those of build_translated_pdf, prepare_export_target's, "复制翻译后 PDF 失败: ",
// "项目索引不存在，无法记录导出状态。" and the index writer's.
[[nodiscard]] std::expected<ExportJobFileResult, std::string> export_velmora_translated_pdf(
    const app::AppHandle& app, std::string_view job_id, const std::optional<std::string>& target_lang,
    std::string_view target_path);

}  // namespace velmora::jobs
