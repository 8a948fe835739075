/*
 * Maps each PdfJobError kind to the Chinese text the user reads, adding the detail where the kind
 * carries one.
 */
#include "pdf_pages/pdf_job_error.h"

namespace velmora::pdf_pages {

std::string pdf_job_error_message(const PdfJobError& error) {
  using Kind = PdfJobError::Kind;
  // No default case, so compilers that check enum switches can point out a kind without a text; a
  // value outside the enum gets an empty string.
  switch (error.kind) {
    case Kind::ReadFailed: return "无法读取 PDF 文件：" + error.detail;
    case Kind::ParseFailed: return "PDF 文件解析失败：" + error.detail;
    case Kind::Encrypted: return "这份 PDF 加了密码，当前版本暂不支持加密 PDF 的翻译。";
    case Kind::NoExtractableText:
      return "这份 PDF 看起来是扫描件或纯图片，没有可提取的文字。Velmora 当前版本暂不做 OCR。";
    case Kind::OverProcessingLimit: return "PDF 超过当前版本的处理上限：" + error.detail;
    case Kind::RuntimeNotReady: return "PDF 翻译运行时未就绪：" + error.detail;
    case Kind::GenerationFailed: return "PDF 译文生成失败：" + error.detail;
    case Kind::Cancelled: return "PDF 翻译已取消。";
  }
  return {};
}

}  // namespace velmora::pdf_pages
