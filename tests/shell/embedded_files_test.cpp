/*
 * Covers the front-end files built into the program: lookup by exact key, Brotli decoding, the
 * script hashes added to the content security policy, and the choice of a file for a request path.
 * Most tests read a set generated from the fixture folder and compare it with the same files on
 * disk, so a generator mistake shows up as differing bytes. HandBuiltSet assembles a set in memory
 * instead, because it needs streams that do not decode. The last test runs the perfect hash on its
 * own with many keys.
 */
#include "shell/embedded_files.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <set>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shell/app_context.h"
#include "shell/perfect_hash.h"

namespace velmora::shell {
// Generated at build time from tests/shell/fixture_frontend by the real generator.
const EmbeddedFileSet& fixture_frontend_files();

namespace {

// The path must start with a slash, as it is appended directly to the folder name. A file that
// cannot be opened gives an empty string, not an error.
std::string fixture_text(const std::string& relative) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/shell/fixture_frontend" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length macro counts the terminating zero, which the conversion to std::string below relies
  // on.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::string as_text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(EmbeddedFiles, EveryFixtureFileDecodesToItsBytes) {
  const auto& set = fixture_frontend_files();
  for (const char* key : {"/index.html", "/assets/index-D3Yq81FX.js", "/assets/index-CD5ZRV7N.css",
                          "/pdfjs/pdf.worker.min.mjs", "/Group 22.png"}) {
    SCOPED_TRACE(key);
    auto body = get_embedded_file(set, key);
    ASSERT_TRUE(body);
    EXPECT_EQ(as_text(*body), fixture_text(key));
  }
  // Near misses find nothing: other letter case, no leading slash, or only the beginning of a key.
  EXPECT_FALSE(get_embedded_file(set, "/ASSETS/index-D3Yq81FX.js"));
  EXPECT_FALSE(get_embedded_file(set, "assets/index-D3Yq81FX.js"));
  EXPECT_FALSE(get_embedded_file(set, "/index.htm"));
}

TEST(EmbeddedFiles, ScriptHashesAreTheGlobalSourcesInPathOrder) {
  const auto& set = fixture_frontend_files();
  ASSERT_EQ(set.global_hashes.size(), 2u);
  // "/assets/..." sorts before "/pdfjs/...", which fixes the order of the two entries. The style
  // sheet and the image add no entry.
  EXPECT_EQ(set.global_hashes[0].source, sha256_source(fixture_text("/assets/index-D3Yq81FX.js")));
  EXPECT_EQ(set.global_hashes[1].source, sha256_source(fixture_text("/pdfjs/pdf.worker.min.mjs")));
  // A SHA-256 digest has 32 bytes, which makes 44 base64 characters; with 'sha256- (8) in front
  // and the closing quote (1) that is 53.
  EXPECT_EQ(set.global_hashes[0].source.size(), 53u);
  auto page = embedded_page_hashes(set, "/index.html");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].source, set.global_hashes[0].source);
}

TEST(EmbeddedFiles, RequestPathsFallBackToTheIndexPage) {
  const auto& set = fixture_frontend_files();
  const std::string policy(kContentSecurityPolicy);
  // A request loses its query and fragment, is percent-decoded, and has doubled or trailing
  // slashes removed before the lookup. Whatever still matches no key gets the index page,
  // including a wrongly cased name and the malformed escape in "/%zz".
  struct Case {
    const char* request;
    const char* served_key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index", "/index.html"},
      {"/settings", "/index.html"},
      {"/pdfjs/", "/index.html"},
      {"/assets/index-D3Yq81FX.js?v=2", "/assets/index-D3Yq81FX.js"},
      {"/assets/index-D3Yq81FX.js#frag", "/assets/index-D3Yq81FX.js"},
      {"/Group%2022.png", "/Group 22.png"},
      {"//assets//index-D3Yq81FX.js", "/assets/index-D3Yq81FX.js"},
      {"/ASSETS/INDEX-D3YQ81FX.JS", "/index.html"},
      {"/assets/index-D3Yq81FX.js/", "/assets/index-D3Yq81FX.js"},
      {"/%zz", "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = serve_embedded_request(set, c.request, policy);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.served_key);
    // Only HTML pages carry a policy, so the scripts and the image in the table must come without
    // one.
    EXPECT_EQ(served->content_security_policy.has_value(), served->key.ends_with(".html"));
  }
}

TEST(EmbeddedFiles, IndexPageCarriesThePolicyWithBothHashSources) {
  const auto& set = fixture_frontend_files();
  auto served = serve_embedded_request(set, "/", kContentSecurityPolicy);
  ASSERT_TRUE(served && served->content_security_policy);
  std::string expected(kContentSecurityPolicy);
  std::string hashes = " " + std::string(set.global_hashes[0].source) + " " + std::string(set.global_hashes[1].source);
  // 23 is the length of the searched text, so the hashes land right behind blob: and before
  // whatever follows it. The number has to change together with that text.
  expected.replace(expected.find("script-src 'self' blob:") + 23, 0, hashes);
  EXPECT_EQ(*served->content_security_policy, expected);
  EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
}

TEST(EmbeddedFiles, ContentTypesForScriptsStylesAndImages) {
  const auto& set = fixture_frontend_files();
  EXPECT_EQ(serve_embedded_request(set, "/assets/index-D3Yq81FX.js", "")->content_type,
            "text/javascript; charset=utf-8");
  EXPECT_EQ(serve_embedded_request(set, "/pdfjs/pdf.worker.min.mjs", "")->content_type,
            "text/javascript; charset=utf-8");
  EXPECT_EQ(serve_embedded_request(set, "/assets/index-CD5ZRV7N.css", "")->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(serve_embedded_request(set, "/Group 22.png", "")->content_type, "image/png");
  // These are the eight bytes of the PNG signature and one more. With no extension to go by, the
  // type comes from the content, and empty content gives the generic binary type.
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  EXPECT_EQ(content_type_for("/image-without-extension", png), "image/png");
  EXPECT_EQ(content_type_for("/LICENSE", std::span<const std::uint8_t>()), "application/octet-stream");
}

TEST(EmbeddedFiles, PolicyGainsSelfWhenADirectiveGainsASource) {
  // script-src exists but lacks 'self', so it gains 'self' in front and the hash at the end.
  // style-src does not exist, so it is created with both. Without hashes the policy stays as it
  // was.
  const PolicyHash hashes[] = {{PolicyDirective::ScriptSrc, "'sha256-A'"}, {PolicyDirective::StyleSrc, "'sha256-B'"}};
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src blob:", hashes),
            "default-src 'self'; script-src 'self' blob: 'sha256-A'; style-src 'self' 'sha256-B'");
  EXPECT_EQ(policy_with_hashes("script-src 'self'", {}), "script-src 'self'");
}

// A set built here, so a damaged stream can be stored next to a good index page.
class HandBuiltSet : public ::testing::Test {
 protected:
  // The steps depend on their order: all entries are added first, then the layout is computed from
  // their keys, then the slots are filled.
  void SetUp() override {
    add("/index.html", compress("<html>index</html>"));
    std::string broken = compress(std::string(5000, 'x') + "tail");
    // Half of a valid stream makes the decoder run out of input before the end marker, a different
    // failure from the garbage bytes below, which are wrong from the start.
    broken.resize(broken.size() / 2);
    add("/broken.js", broken);
    add("/garbage.css", "\xff\xff\xff\xff not brotli");
    std::vector<std::string> keys;
    for (const auto& [key, value] : entries) keys.push_back(key);
    auto layout = build_perfect_hash(keys);
    ASSERT_TRUE(layout);
    displacements = layout->displacements;
    slots.resize(layout->slot_count);
    // Each slot points into strings owned by entries, so entries must not grow or change after
    // this loop. Slots are written in hash order, not in the order of the keys, which is why the
    // vector gets its full size beforehand.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& [key, value] = entries[i];
      slots[layout->slot_of_key[i]] = {key.data(), key.size(), reinterpret_cast<const std::uint8_t*>(value.data()),
                                       value.size()};
    }
    set.files = {slots, displacements, layout->seed};
  }
  static std::string compress(const std::string& text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
    // size goes in as the capacity of the buffer and comes back as the number of bytes written, to
    // which the buffer is then cut.
    std::size_t size = out.size();
    BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                          &size, reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
  }
  void add(std::string key, std::string value) { entries.emplace_back(std::move(key), std::move(value)); }

  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<EmbeddedEntry> slots;
  std::vector<std::uint32_t> displacements;
  EmbeddedFileSet set;
};

TEST_F(HandBuiltSet, StreamsThatDoNotDecodeCountAsMissingAndFallBack) {
  EXPECT_FALSE(get_embedded_file(set, "/broken.js"));
  EXPECT_FALSE(get_embedded_file(set, "/garbage.css"));
  // The key exists, but its body cannot be decoded, so the request takes the same fallback as an
  // unknown path and still gets a readable page.
  auto served = serve_embedded_request(set, "/broken.js", "script-src 'self'");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_EQ(as_text(served->body), "<html>index</html>");
}

TEST(PerfectHash, PlacesManyKeysInSlotsOfTheirOwn) {
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) keys.push_back("/pdfjs/cmaps/Key-" + std::to_string(i) + ".bcmap");
  auto layout = build_perfect_hash(keys);
  ASSERT_TRUE(layout);
  std::set<std::size_t> used(layout->slot_of_key.begin(), layout->slot_of_key.end());
  // A set drops duplicates, so equal sizes prove that no two keys share a slot.
  EXPECT_EQ(used.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A lookup has only the key, the seed and the displacements, and must arrive at the slot the
    // builder chose.
    EXPECT_EQ(perfect_hash_slot(keys[i], layout->seed, layout->displacements, layout->slot_count),
              layout->slot_of_key[i]);
  }
}

}  // namespace
}  // namespace velmora::shell
