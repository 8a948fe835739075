/*
 * Builds small TrueType fonts in memory, merges them with Union and reads the merged bytes back.
 * make_font lays out the tables and their directory by hand, with the big-endian helpers for
 * writing and reading numbers. The tests pass its output through read, add the fonts to a Union in
 * order of preference and inspect what write produces; the last one damages single fields of a
 * good font to see read refuse it.
 */
#include "platform/sfnt_union.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmora::sfnt {
namespace {

// Writes the high byte first, as the font format wants. It overwrites in place, so the string must
// already reach at + 1.
void put16(std::string& d, std::size_t at, std::uint16_t v) {
  d[at] = static_cast<char>(v >> 8);
  d[at + 1] = static_cast<char>(v & 0xFF);
}
void put32(std::string& d, std::size_t at, std::uint32_t v) {
  put16(d, at, static_cast<std::uint16_t>(v >> 16));
  put16(d, at + 2, static_cast<std::uint16_t>(v & 0xFFFF));
}
std::uint16_t get16(std::string_view d, std::size_t at) {
  // The casts to unsigned char matter where char is signed: a byte such as 0xFF would otherwise
  // extend its sign and set the high bits of the result.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]));
}
std::uint32_t get32(std::string_view d, std::size_t at) {
  return (std::uint32_t{get16(d, at)} << 16) | get16(d, at + 2);
}

// A subset as the engine writes one: `glyphs` ids, the outlines it uses, every advance given.
struct Subset {
  std::uint16_t glyphs = 4;
  std::map<std::uint16_t, std::string> outlines;
  // Indexed by glyph id in make_font, so it needs at least `glyphs` entries.
  std::vector<std::uint16_t> advances = {500, 250, 600, 700};
  std::int16_t ascender = 800;
  std::int16_t descender = -200;
};

std::string make_font(const Subset& s) {
  // The map sorts by tag, which gives the directory its ascending order and fixes the positions
  // the last test relies on: glyf is entry 0, head 1 and hhea 2.
  std::map<std::string, std::string> tables;
  std::string head(54, '\0');
  put16(head, 50, 0);  // short loca, which the union turns long
  std::string hhea(36, '\0');
  put16(hhea, 4, static_cast<std::uint16_t>(s.ascender));
  put16(hhea, 6, static_cast<std::uint16_t>(s.descender));
  put16(hhea, 34, s.glyphs);
  std::string maxp(6, '\0');
  put32(maxp, 0, 0x00005000);
  put16(maxp, 4, s.glyphs);
  std::string hmtx(4u * s.glyphs, '\0'), loca(2u * (s.glyphs + 1u), '\0'), glyf;
  for (std::uint16_t gid = 0; gid < s.glyphs; ++gid) {
    put16(hmtx, 4u * gid, s.advances[gid]);
    // Short loca stores half the byte offset, so outlines must have an even length. With "AAAA"
    // for glyph 1 and "aa" for glyph 3 the entries are 0, 0, 2, 2 and the closing 3; equal
    // neighbours mean a glyph without outline.
    put16(loca, 2u * gid, static_cast<std::uint16_t>(glyf.size() / 2));
    if (auto it = s.outlines.find(gid); it != s.outlines.end()) glyf += it->second;
  }
  // One entry more than there are glyphs: the last glyph's length is the difference to this one.
  put16(loca, 2u * s.glyphs, static_cast<std::uint16_t>(glyf.size() / 2));
  tables = {{"glyf", glyf}, {"head", head}, {"hhea", hhea}, {"hmtx", hmtx}, {"loca", loca}, {"maxp", maxp}};
  std::string out(12, '\0');
  put32(out, 0, 0x00010000);
  put16(out, 4, static_cast<std::uint16_t>(tables.size()));
  // Offsets count from the start of the file, so the data begins after the header and six
  // directory entries: 12 + 16 * 6 = 108.
  std::size_t offset = 12 + 16 * tables.size();
  std::string data;
  for (const auto& [tag, bytes] : tables) {
    std::string entry(16, '\0');
    entry.replace(0, 4, tag);
    put32(entry, 8, static_cast<std::uint32_t>(offset + data.size()));
    // The length is the real one, without the padding added below. The checksum at byte 4 of the
    // entry stays zero, which read accepts.
    put32(entry, 12, static_cast<std::uint32_t>(bytes.size()));
    out += entry;
    data += bytes;
    // Starts the next table on a multiple of four: 6 bytes get 2 more, and the outer % 4 keeps 8
    // bytes from getting another 4.
    data.append((4 - data.size() % 4) % 4, '\0');
  }
  return out + data;
}

TEST(SfntUnion, TakesEachGlyphFromTheFirstCopyThatHasItAndWidensTheLineMetrics) {
  const std::string a = make_font({.outlines = {{1, "AAAA"}, {3, "aa"}}, .ascender = 800, .descender = -150});
  const std::string b = make_font({.outlines = {{1, "BBBBBB"}, {2, "CC"}}, .ascender = 750, .descender = -250});
  auto fa = read(a), fb = read(b);
  ASSERT_TRUE(fa && fb);
  Union united;
  ASSERT_TRUE(united.add(*fa));
  ASSERT_TRUE(united.add(*fb));
  // write is called on an rvalue and uses the union up, so nothing may be added or written
  // afterwards.
  const std::string bytes = std::move(united).write();

  auto font = read(bytes);
  ASSERT_TRUE(font);
  EXPECT_TRUE(font->long_loca);
  EXPECT_EQ(font->glyphs, 4);
  EXPECT_EQ(font->glyph(0), "");
  // Only the start is compared, since the merged outline may be followed by padding.
  EXPECT_EQ(font->glyph(1).substr(0, 4), "AAAA") << "the first copy's outline stands";
  EXPECT_EQ(font->glyph(2).substr(0, 2), "CC");
  EXPECT_EQ(font->glyph(3).substr(0, 2), "aa");
  EXPECT_EQ(get32(font->table("hmtx"), 0) >> 16, 500u) << "a glyph without outline keeps its advance";
  EXPECT_EQ(static_cast<std::int16_t>(get16(font->table("hhea"), 4)), 800);
  // Ascender takes the larger value, 800 over 750, and descender the lower one, -250 under -150,
  // so that no copy's glyphs are cut off. The cast brings the sign back.
  EXPECT_EQ(static_cast<std::int16_t>(get16(font->table("hhea"), 6)), -250);
  // The whole font sums to the magic number once head's adjustment is in.
  std::uint32_t sum = 0;
  // Unsigned addition wraps modulo 2^32, as the checksum needs. The loop would skip a trailing
  // partial word, hence the check on the size.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) sum += get32(bytes, i);
  EXPECT_EQ(bytes.size() % 4, 0u);
  EXPECT_EQ(sum, 0xB1B0AFBAu);
}

TEST(SfntUnion, RefusesACopyOfAnotherFace) {
  const std::string a = make_font({});
  // Three glyphs against four: copies with different glyph counts cannot share glyph ids.
  const std::string other = make_font({.glyphs = 3, .outlines = {}, .advances = {1, 2, 3}});
  Union united;
  ASSERT_TRUE(united.add(*read(a)));
  EXPECT_FALSE(united.add(*read(other)));
}

TEST(SfntUnion, ReadsOnlyATrueTypeProgramWhoseTablesLieInside) {
  const std::string good = make_font({.outlines = {{1, "AAAA"}}});
  ASSERT_TRUE(read(good));
  std::string otto = good;
  put32(otto, 0, 0x4F54544F);
  std::string past_end = good;
  // 12 + 8 is the offset field of the first entry. Pointing it at the end of the file puts glyf's
  // four bytes outside.
  put32(past_end, 12 + 8, static_cast<std::uint32_t>(good.size()));  // glyf's offset
  std::string metrics = good;
  // Entry 2 is hhea, so its offset field lies at 12 + 32 + 8 = 52. Its count at byte 34 drops to 3
  // while maxp still says 4.
  put16(metrics, get32(good, 12 + 16 * 2 + 8) + 34, 3);  // hhea's long metrics below the glyph count
  std::string no_glyf = good;
  no_glyf.replace(12, 4, "gly_");
  // The good font was read above, so each refusal comes from the one change made. The first 40
  // bytes hold one whole directory entry and part of a second, out of six.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"CFF outlines", otto},
      {"directory cut short", good.substr(0, 40)},
      {"a table past the end", past_end},
      {"fewer long metrics than glyphs", metrics},
      {"no glyf table", no_glyf},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read(bytes));
  }
}

}  // namespace
}  // namespace velmora::sfnt
