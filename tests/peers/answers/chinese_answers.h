// chinese_answers.h: answers in Chinese for the translation stand-ins.
//
// A stand-in that only echoes its input hides what real answers do to an export (CJK fonts,
// shorter lines, CJK line breaking). This one answers deterministic Chinese of about half the
// source's characters, like a real English-to-Chinese model, and keeps every token that a real
// model keeps as it is: placeholders ("{v3}"), identifiers, options, paths, addresses, numbers,
// and anything with a mark inside it. It is never a real translation.
#pragma once

#include <string>
#include <string_view>

namespace velmora::peers {

// True for a whitespace-separated token that a translation keeps letter for letter.
bool is_code_token(std::string_view token);

// The Chinese "translation" of `text`.
std::string chinese_answer(std::string_view text);

}  // namespace velmora::peers
