/*
 * Parses a TrueType font into views of its tables, folds several such fonts into one set of glyphs
 * and serialises the result. `read` checks the table sizes once, and `glyph`, `add` and `write`
 * rely on that when they index head, hhea, hmtx and loca. `add` runs once per copy and keeps, for
 * each glyph id, the first outline that is not empty. `write` then rebuilds glyf, loca and hmtx,
 * patches the header tables and lays out the file. Numbers are big-endian throughout.
 */
#include "platform/sfnt_union.h"

#include <algorithm>

namespace velmora::sfnt {

namespace {

std::uint16_t u16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]));
}
std::uint32_t u32(std::string_view d, std::size_t at) { return (std::uint32_t{u16(d, at)} << 16) | u16(d, at + 2); }
void put16(std::string& d, std::size_t at, std::uint16_t v) {
  d[at] = static_cast<char>(v >> 8);
  d[at + 1] = static_cast<char>(v & 0xFF);
}
void put32(std::string& d, std::size_t at, std::uint32_t v) {
  put16(d, at, static_cast<std::uint16_t>(v >> 16));
  put16(d, at + 2, static_cast<std::uint16_t>(v & 0xFFFF));
}
void append32(std::string& d, std::uint32_t v) {
  d.append(4, '\0');
  put32(d, d.size() - 4, v);
}
// Adds the data up as 32-bit words, wrapping at 2^32, with a short last word filled up with zeros:
// the bytes 00 00 00 01 02 give 1 + 0x02000000 = 0x02000001.
std::uint32_t checksum(std::string_view d) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 4 <= d.size(); i += 4) sum += u32(d, i);
  if (i < d.size()) {
    char tail[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; i + k < d.size(); ++k) tail[k] = d[i + k];
    sum += u32(std::string_view(tail, 4), 0);
  }
  return sum;
}

}  // namespace

std::string_view Font::glyph(std::uint16_t gid) const {
  std::string_view loca = table("loca");
  // A short loca entry holds half the byte offset, so 50 means byte 100. The end is the next
  // glyph's start; `read` asks for glyphs + 1 entries, so the last glyph has one too.
  std::uint32_t start = long_loca ? u32(loca, 4u * gid) : 2u * u16(loca, 2u * gid);
  std::uint32_t end = long_loca ? u32(loca, 4u * gid + 4) : 2u * u16(loca, 2u * gid + 2);
  std::string_view glyf = table("glyf");
  if (start >= end || end > glyf.size()) return {};
  return glyf.substr(start, end - start);
}

std::optional<Font> read(std::string_view data) {
  if (data.size() < 12 || u32(data, 0) != 0x00010000) return std::nullopt;
  Font font;
  const std::uint16_t count = u16(data, 4);
  if (data.size() < 12 + 16u * count) return std::nullopt;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t entry = 12 + 16u * i;
    const std::uint32_t offset = u32(data, entry + 8), length = u32(data, entry + 12);
    // Subtracting avoids a 32-bit sum that could wrap: offset 16 plus length 0xFFFFFFF8 would come
    // to 8 and pass.
    if (offset > data.size() || length > data.size() - offset) return std::nullopt;
    font.tables.emplace(std::string(data.substr(entry, 4)), data.substr(offset, length));
  }
  for (const char* tag : {"head", "hhea", "maxp", "hmtx", "loca", "glyf"}) {
    if (!font.tables.contains(tag)) return std::nullopt;
  }
  if (font.table("head").size() < 54 || font.table("hhea").size() < 36 || font.table("maxp").size() < 6) {
    return std::nullopt;
  }
  font.glyphs = u16(font.table("maxp"), 4);
  font.long_loca = u16(font.table("head"), 50) == 1;
  // One long metric per glyph lets `add` read a glyph's advance and side bearing at 4 * gid.
  if (u16(font.table("hhea"), 34) != font.glyphs || font.table("hmtx").size() < 4u * font.glyphs ||
      font.table("loca").size() < (font.long_loca ? 4u : 2u) * (font.glyphs + 1u)) {
    return std::nullopt;
  }
  return font;
}

bool Union::add(const Font& font) {
  // No outlines yet marks the first copy, which sets the glyph count and supplies the tables that
  // `write` does not rebuild.
  if (outlines_.empty()) {
    glyphs_ = font.glyphs;
    outlines_.resize(glyphs_);
    metrics_.assign(glyphs_, 0);
    for (const auto& [tag, data] : font.tables) tables_.emplace(tag, std::string(data));
    ascender_ = static_cast<std::int16_t>(u16(font.table("hhea"), 4));
    descender_ = static_cast<std::int16_t>(u16(font.table("hhea"), 6));
  } else if (font.glyphs != glyphs_) {
    return false;
  }
  ascender_ = std::max<std::int16_t>(ascender_, static_cast<std::int16_t>(u16(font.table("hhea"), 4)));
  descender_ = std::min<std::int16_t>(descender_, static_cast<std::int16_t>(u16(font.table("hhea"), 6)));
  std::string_view hmtx = font.table("hmtx");
  for (std::uint16_t gid = 0; gid < glyphs_; ++gid) {
    if (!outlines_[gid].empty()) continue;
    std::string_view outline = font.glyph(gid);
    const std::uint32_t metric = u32(hmtx, 4u * gid);
    if (!outline.empty()) {
      outlines_[gid] = std::string(outline);
      // Replaces a metric taken earlier from a copy without the outline, so that outline and
      // metric come from the same font.
      metrics_[gid] = metric;
    } else if (metrics_[gid] == 0) {
      metrics_[gid] = metric;  // a glyph without outline (a space) keeps its advance
    }
  }
  return true;
}

std::string Union::write() && {
  std::string glyf, loca, hmtx;
  for (std::uint16_t gid = 0; gid < glyphs_; ++gid) {
    append32(loca, static_cast<std::uint32_t>(glyf.size()));
    glyf += outlines_[gid];
    // Pads to a multiple of four: 10 bytes get 2, and the outer modulo turns 4 into 0 for 12
    // bytes. An empty glyph adds nothing, so its loca entry equals the next one.
    glyf.append((4 - glyf.size() % 4) % 4, '\0');
    append32(hmtx, metrics_[gid]);
  }
  append32(loca, static_cast<std::uint32_t>(glyf.size()));
  tables_["glyf"] = std::move(glyf);
  tables_["loca"] = std::move(loca);
  tables_["hmtx"] = std::move(hmtx);
  std::string& head = tables_["head"];
  // The whole-font checksum field must be zero while the sums below are taken; its value is filled
  // in last.
  put32(head, 8, 0);
  put16(head, 50, 1);
  put16(tables_["hhea"], 4, static_cast<std::uint16_t>(ascender_));
  put16(tables_["hhea"], 6, static_cast<std::uint16_t>(descender_));
  if (auto os2 = tables_.find("OS/2"); os2 != tables_.end() && os2->second.size() >= 78) {
    put16(os2->second, 68, static_cast<std::uint16_t>(ascender_));
    put16(os2->second, 70, static_cast<std::uint16_t>(descender_));
    put16(os2->second, 74, static_cast<std::uint16_t>(std::max<int>(0, ascender_)));
    // This field counts downwards as a positive number, so a descender of -200 is stored as 200.
    put16(os2->second, 76, static_cast<std::uint16_t>(std::max<int>(0, -descender_)));
  }
  const std::uint16_t n = static_cast<std::uint16_t>(tables_.size());
  std::uint16_t search = 1, selector = 0;
  // Finds the largest power of two not above n. Ten tables give search 8 and selector 3, and so
  // the header values 128, 3 and 32.
  while (search * 2 <= n) {
    search *= 2;
    ++selector;
  }
  std::string out;
  append32(out, 0x00010000);
  out.append(8, '\0');
  put16(out, 4, n);
  put16(out, 6, static_cast<std::uint16_t>(search * 16));
  put16(out, 8, selector);
  put16(out, 10, static_cast<std::uint16_t>(n * 16 - search * 16));
  std::size_t offset = 12 + 16u * n;
  std::size_t head_at = 0;
  for (const auto& [tag, data] : tables_) {  // std::map: ascending tags, as the directory wants
    out += tag;
    append32(out, checksum(data));
    append32(out, static_cast<std::uint32_t>(offset));
    append32(out, static_cast<std::uint32_t>(data.size()));
    if (tag == "head") head_at = offset;
    // The directory records the unpadded length, while the offset moves on by the padded one,
    // matching the padding written in the next loop.
    offset += data.size() + (4 - data.size() % 4) % 4;
  }
  for (const auto& [tag, data] : tables_) {
    out += data;
    out.append((4 - data.size() % 4) % 4, '\0');
  }
  // With the field zero until now and aligned to four bytes, adding this difference brings the sum
  // of the whole file to exactly the constant.
  put32(out, head_at + 8, 0xB1B0AFBA - checksum(out));
  return out;
}

}  // namespace velmora::sfnt
