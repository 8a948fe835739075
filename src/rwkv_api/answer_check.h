// answer_check.h: what a model server's answer must be before it is kept as a translation, and
// how much of its reply is read at all. One rule for every provider and every caller (text runs,
// PDF runs, one-shot commands, probes).
//
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::rwkv_api {

// An answer may be this many times its source's bytes, plus kAnswerAllowanceBytes; a reply body
// may be this many times its request's texts, plus kReplyAllowanceBytes for its own framing and
// kReplyAllowancePerText for each text (a streamed reply spends some 80 bytes on each of up to
// 1024 tokens).
inline constexpr std::uint64_t kAnswerGrowthFactor = 64;
inline constexpr std::uint64_t kAnswerAllowanceBytes = 4096;
inline constexpr std::uint64_t kReplyAllowanceBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kReplyAllowancePerText = std::uint64_t{128} << 10;

// The body bound of a reply to a request that carries `texts`.
std::uint64_t reply_body_bound(std::span<const std::string> texts);

// Nothing when `answer` may be kept as the translation of `source`; otherwise why not, in
// Chinese: text that is not UTF-8, a control character (C0 other than tab, line feed and carriage
// return, or DEL) that the source does not hold itself, or an answer far longer than its source.
std::optional<std::string> answer_refusal(std::string_view source, std::string_view answer);

// The first refusal among `answers` (each against the source at its place), naming the answer by
// its place counted from 1: "第 2 条译文含有控制字符 U+0000".
std::optional<std::string> answers_refusal(std::span<const std::string> sources, std::span<const std::string> answers);

// An exception caught around a request, said for the user: "内存不足" for an allocation failure,
// its own text otherwise.
std::string exception_text(const std::exception& e);

}  // namespace velmora::rwkv_api
