#include "rwkv_api/answer_check.h"

#include <fmt/format.h>

#include <new>

#include "platform/unicode.h"

namespace velmora::rwkv_api {

namespace {

std::uint64_t answer_bound(std::uint64_t source_bytes) {
  return source_bytes * kAnswerGrowthFactor + kAnswerAllowanceBytes;
}

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F; }

// The first control character of `answer` that its source does not hold itself: a PDF's text
// layer can carry them (TeX's fonts map some glyphs there), and an answer that hands them back
// is no corruption.
std::optional<unsigned char> control_character(std::string_view source, std::string_view answer) {
  for (char ch : answer) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_control(c) && source.find(ch) == std::string_view::npos) return c;
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t reply_body_bound(std::span<const std::string> texts) {
  std::uint64_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  return bytes * kAnswerGrowthFactor + kReplyAllowanceBytes + texts.size() * kReplyAllowancePerText;
}

std::optional<std::string> answer_refusal(std::string_view source, std::string_view answer) {
  if (!unicode::is_valid_utf8(answer)) return std::string("不是有效的 UTF-8 文本");
  if (auto c = control_character(source, answer)) return fmt::format("含有控制字符 U+{:04X}", *c);
  if (answer.size() > answer_bound(source.size())) {
    return fmt::format("过长（{} 字节，原文只有 {} 字节），不像是原文的译文", answer.size(), source.size());
  }
  return std::nullopt;
}

std::optional<std::string> answers_refusal(std::span<const std::string> sources, std::span<const std::string> answers) {
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string_view source = i < sources.size() ? std::string_view(sources[i]) : std::string_view();
    if (auto refused = answer_refusal(source, answers[i])) return fmt::format("第 {} 条译文{}", i + 1, *refused);
  }
  return std::nullopt;
}

std::string exception_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "内存不足";
  return e.what();
}

}  // namespace velmora::rwkv_api
