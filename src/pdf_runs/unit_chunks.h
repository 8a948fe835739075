// unit_chunks.h: cutting the text units of a page window into model-sized chunks, and putting
// the translated chunks back together. Pure functions: no state, no I/O.
//
// A unit's text may hold placeholders ("{v12}") for content the engine keeps out of translation;
// they never reach the model and come back in their place. Runs without letters (page numbers,
// "12.5 %") stay verbatim. Sizes are "chunk costs", an estimate of the model's view of a text.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pdf_runs/engine_queue.h"

namespace velmora::pdf_runs {

struct UnitChunk {
  std::string text;  // never blank
  std::size_t index = 0;
};

struct TranslatePiece {
  std::vector<std::size_t> chunk_indices;  // never empty
};
struct PlaceholderPiece {
  std::string text;  // as in the source, e.g. "{v12}"
};
struct VerbatimPiece {
  std::string text;  // collapsed and trimmed
};
using UnitPiece = std::variant<TranslatePiece, PlaceholderPiece, VerbatimPiece>;

struct PreparedUnitChunks {
  std::vector<UnitChunk> chunks;                           // chunk i has index i
  std::map<std::string, std::vector<UnitPiece>> pieces;  // by unit id; a later duplicate id wins
};

// (unit id, source text)
using UnitText = std::pair<std::string, std::string>;

struct ChunkLimits {
  std::uint64_t target;
  std::uint64_t max;
};
inline constexpr ChunkLimits kChatChunkLimits{72, 88};
inline constexpr ChunkLimits kBatchChunkLimits{160, 220};
inline constexpr ChunkLimits kFirstSplitRetryLimits{36, 44};
inline constexpr ChunkLimits kFinalSplitRetryLimits{24, 32};

// Drops the "- " of a word broken at a line end ("transla- tion": a letter on both sides), then
// folds white space to single spaces. Every other "-" stays: "--", "a - b", "-- x".
[[nodiscard]] std::string collapse_whitespace(std::string_view text);
// 12 plus a weight per character, summed in single precision in text order, rounded up.
[[nodiscard]] std::uint64_t chunk_cost(std::string_view text);
// Sentences packed up to `target`; a packed chunk above `max` is re-split at white space.
[[nodiscard]] std::vector<std::string> chunk_unit_text(std::string_view text, std::uint64_t target, std::uint64_t max);
[[nodiscard]] std::vector<std::string> split_chunk_at_whitespace(std::string_view chunk, std::uint64_t target,
                                                                 std::uint64_t max);
// Chat mode (llama.cpp, batch chat) cuts at 72/88; batch completions at 160/220 after a cut at
// numbered reference markers.
[[nodiscard]] PreparedUnitChunks prepare_unit_chunks(const std::vector<UnitText>& units, bool chat_mode);

[[nodiscard]] bool is_cjk_language(std::string_view code);
[[nodiscard]] std::string join_chunk_translations(const std::vector<std::string>& translations,
                                                  std::string_view target_lang);
// Fails with "missing translated chunk N".
[[nodiscard]] std::expected<std::string, std::string> assemble_unit_text(const std::vector<UnitPiece>& pieces,
                                                                         const std::vector<std::string>& translations,
                                                                         std::string_view target_lang);
// One TranslatedUnit per input unit, in order; fails with "missing prepared chunks for unit ID"
// or the text of the unit's assembly.
[[nodiscard]] std::expected<std::vector<TranslatedUnit>, std::string> assemble_unit_translations(
    const std::vector<UnitText>& units, const PreparedUnitChunks& prepared,
    const std::vector<std::string>& translations, std::string_view target_lang);

}  // namespace velmora::pdf_runs
