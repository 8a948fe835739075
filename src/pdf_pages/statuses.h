// statuses.h: the closed statuses of PDF pages and runs, and their texts in files, answers and
// events. Each status is an enum whose texts are listed once, in enumerator order; the JSON codec
// at the record edge reads and writes those texts, so no code past it compares a status as text.
//
// Texts come in from files an older or newer version wrote and from the engine. Where they do, a
// record holds a Recorded<E>: one of E, or the text as it was read when this version does not
// know it. An unknown text is no error: a record reads and writes back byte for byte as before,
// and equals no value of E (a page status is then reset on load, a run state counts as neither
// active nor ended, an engine result is refused with its text).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/record.h"

namespace velmora::pdf_pages {

// A page record's status. Queued and Translating are shown while a run holds the page and are
// never saved (they save and load as Pending).
enum class PageStatus : std::uint8_t { Pending, Queued, Translating, Translated, Failed };

// A run record's state. Running and Pausing are the active ones.
enum class RunState : std::uint8_t { Running, Pausing, Paused, Completed, Failed };

// How a run ended, in its profile and its closing journal line.
enum class RunOutcome : std::uint8_t { Completed, Failed, Cancelled };

// What the engine says of one rendered page.
enum class PageResultStatus : std::uint8_t { Translated, NoText, Failed };

// What a settled page's file holds: every unit translated, some kept in the source, nothing to
// translate, or none (failed).
enum class PageResultKind : std::uint8_t { Translated, Partial, NoText, Failed };

// How a page's file is stored: as the engine wrote it, rewritten smaller, or left as it was.
enum class ArtifactCompression : std::uint8_t { Fast, Compressed, Skipped };

// The texts of E, indexed by its enumerators. Written to disk and answered: never change one.
template <class E>
struct StatusTexts;

template <>
struct StatusTexts<PageStatus> {
  static constexpr std::array<std::string_view, 5> texts{"pending", "queued", "translating", "translated", "failed"};
};
template <>
struct StatusTexts<RunState> {
  static constexpr std::array<std::string_view, 5> texts{"running", "pausing", "paused", "completed", "failed"};
};
template <>
struct StatusTexts<RunOutcome> {
  static constexpr std::array<std::string_view, 3> texts{"completed", "failed", "cancelled"};
};
template <>
struct StatusTexts<PageResultStatus> {
  static constexpr std::array<std::string_view, 3> texts{"translated", "no_text", "failed"};
};
template <>
struct StatusTexts<PageResultKind> {
  static constexpr std::array<std::string_view, 4> texts{"translated", "partial", "no_text", "failed"};
};
template <>
struct StatusTexts<ArtifactCompression> {
  static constexpr std::array<std::string_view, 3> texts{"fast", "compressed", "skipped"};
};

template <class E>
concept ClosedStatus = std::is_enum_v<E> && requires { StatusTexts<E>::texts; };

template <ClosedStatus E>
constexpr std::string_view status_text(E value) {
  return StatusTexts<E>::texts[static_cast<std::size_t>(value)];
}

// The value whose text is exactly `text`, or none.
template <ClosedStatus E>
constexpr std::optional<E> status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < StatusTexts<E>::texts.size(); ++i) {
    if (StatusTexts<E>::texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A status as a record read it: a value of E, or a text this version does not know.
template <ClosedStatus E>
class Recorded {
 public:
  constexpr Recorded() = default;
  constexpr Recorded(E value) : value_(value) {}

  static Recorded from_text(std::string_view text) {
    Recorded out;
    if (auto known = status_from_text<E>(text)) out.value_ = *known;
    else out.unknown_ = std::string(text);
    return out;
  }

  // None for an unknown text.
  std::optional<E> known() const { return unknown_ ? std::nullopt : std::optional<E>(value_); }
  std::string_view text() const { return unknown_ ? std::string_view(*unknown_) : status_text(value_); }

  bool operator==(const Recorded&) const = default;
  bool operator==(E value) const { return !unknown_ && value_ == value; }

 private:
  E value_{};
  std::optional<std::string> unknown_;
};

// `value` as a record's optional member holds it.
template <ClosedStatus E>
std::optional<Recorded<E>> recorded(std::optional<E> value) {
  if (!value) return std::nullopt;
  return Recorded<E>(*value);
}

}  // namespace velmora::pdf_pages

// A closed status reads only its own texts ("unknown variant `x`" otherwise); a Recorded one reads
// any text. Both describe themselves as "string", the type their keys always had.
namespace velmora::json {

template <pdf_pages::ClosedStatus E>
struct Codec<E> {
  static Status read(TextReader& r, E& out) {
    std::string text;
    VELMORA_TRY(Codec<std::string>::read(r, text));
    return from_text(text, out);
  }
  static Status from_value(const Value& v, E& out) {
    std::string text;
    VELMORA_TRY(Codec<std::string>::from_value(v, text));
    return from_text(text, out);
  }
  static void write(Writer& w, E v) { w.string(pdf_pages::status_text(v)); }
  static std::string json_type() { return "string"; }

 private:
  static Status from_text(std::string_view text, E& out) {
    auto known = pdf_pages::status_from_text<E>(text);
    if (!known) return std::unexpected("unknown variant `" + std::string(text) + "`");
    out = *known;
    return {};
  }
};

template <pdf_pages::ClosedStatus E>
struct Codec<pdf_pages::Recorded<E>> {
  using R = pdf_pages::Recorded<E>;
  static Status read(TextReader& r, R& out) {
    std::string text;
    VELMORA_TRY(Codec<std::string>::read(r, text));
    out = R::from_text(text);
    return {};
  }
  static Status from_value(const Value& v, R& out) {
    std::string text;
    VELMORA_TRY(Codec<std::string>::from_value(v, text));
    out = R::from_text(text);
    return {};
  }
  static void write(Writer& w, const R& v) { w.string(v.text()); }
  static std::string json_type() { return "string"; }
};

}  // namespace velmora::json
