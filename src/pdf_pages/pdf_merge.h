// pdf_merge.h: the merged translated PDF of a job: every source page, replaced by page 1 of
// its translated single-page PDF where one exists, written as one new PDF 1.5 file. Reads files
// only, keeps no state, takes no lock, and replaces the output only once it is complete.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace velmora::pdf_pages {

// For page n (from 1) of the source: the file whose page 1 replaces it, or none.
using TranslatedPageChooser = std::function<std::optional<std::filesystem::path>(std::uint32_t)>;

// Parses the source once, opens each chosen file, then merges and writes `output` (its folder
// created) through `env`'s file replacement; the written file replaces `output` only once it
// opens with the source's page count, so a full disk leaves the earlier export as it was. Texts: "无法读取源 PDF
// 用于导出: ", "源 PDF 没有页面，无法导出。", "无法读取 PDF 页面 <path>: ", "PDF 中不存在第 {n} 页。", "无法读取 PDF
// 页面对象: ", "无法创建 PDF 导出目录: ", "无法写入完整译文 PDF: " with the library's or the system's text. A chosen
// file that is not a readable PDF fails the whole merge; nothing is written before every file has been read.
[[nodiscard]] std::expected<void, std::string> merge_translated_pdf(const std::filesystem::path& source,
                                                                    const TranslatedPageChooser& choose,
                                                                    const std::filesystem::path& output,
                                                                    const platform::Environment& env);

}  // namespace velmora::pdf_pages
