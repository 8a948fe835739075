// sfnt_union.h: one TrueType font program from several subsets of one face. The engine's page
// files each carry their own subset of a face, which keeps the face's glyph ids and leaves the
// glyphs that page does not use empty; the merge unites the copies glyph by glyph into one
// program that serves every page. Works on bytes only: no I/O, no PDF, no state between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sfnt {

// One font program's tables by tag. The views point into the bytes given to `read`, which must
// outlive the Font.
struct Font {
  std::map<std::string, std::string_view> tables;
  std::uint16_t glyphs = 0;
  bool long_loca = true;

  // REQUIRES: `tag` is one of the tables `read` checked for.
  std::string_view table(const char* tag) const { return tables.at(tag); }
  // The outline of glyph `gid` (< glyphs); empty for a glyph without one or an entry out of range.
  std::string_view glyph(std::uint16_t gid) const;
};

// The tables of `data`; none when it is not a TrueType font with outlines whose every glyph has
// a long horizontal metric (as the engine writes them), or when a table lies outside the data.
std::optional<Font> read(std::string_view data);

// The union being built: per glyph id its outline and metrics from the first copy that has
// them; the other tables from the first copy, its line metrics (hhea and OS/2 ascender and
// descender) widened to every copy's.
class Union {
 public:
  // Takes the glyphs `font` adds. False, with nothing taken, when `font` is not a copy of the
  // same face (another glyph count).
  bool add(const Font& font);

  // The united program: long loca, every table padded to four bytes, the directory in ascending
  // tag order and the checksums (the whole font's in head) computed anew. Call once, after add.
  std::string write() &&;

 private:
  std::uint16_t glyphs_ = 0;
  std::vector<std::string> outlines_;
  std::vector<std::uint32_t> metrics_;
  std::map<std::string, std::string> tables_;
  std::int16_t ascender_ = 0;
  std::int16_t descender_ = 0;
};

}  // namespace velmora::sfnt
