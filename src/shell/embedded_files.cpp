/*
 * Serves the front end from Brotli-compressed files held in perfect-hash tables inside the
 * program. A request path is first reduced to a table key, then a short list of candidate keys is
 * tried until one can be unpacked. The content type is chosen from the key that matched and the
 * unpacked bytes, and an HTML page also gets the policy extended with its hashes. The tables are
 * only read, and each request unpacks its file afresh into its own buffer.
 */
#include "shell/embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "shell/perfect_hash.h"

namespace velmora::shell {
namespace {

template <class Entry>
const Entry* find_slot(std::span<const Entry> slots, std::span<const std::uint32_t> displacements, std::uint64_t seed,
                       std::string_view key) {
  if (slots.empty() || displacements.empty()) return nullptr;
  const Entry& e = slots[perfect_hash_slot(key, seed, displacements, slots.size())];
  // A perfect hash sends unknown keys to some slot as well, so the stored key must be compared
  // before the entry counts as found.
  if (e.key == nullptr || std::string_view(e.key, e.key_length) != key) return nullptr;
  return &e;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and valid, or the "%" is copied as an ordinary character and the
    // scan goes on with the next one.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string_view directive_name(PolicyDirective d) {
  return d == PolicyDirective::ScriptSrc ? "script-src" : "style-src";
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

const EmbeddedEntry* EmbeddedFileMap::find(std::string_view key) const {
  return find_slot(slots, displacements, seed, key);
}

const PageHashEntry* PageHashMap::find(std::string_view key) const {
  return find_slot(slots, displacements, seed, key);
}

// An unknown key, a decoder that cannot be created and data that cannot be unpacked all give
// nullopt, so callers cannot tell them apart.
std::optional<std::vector<std::uint8_t>> get_embedded_file(const EmbeddedFileSet& set, std::string_view key) {
  const EmbeddedEntry* e = set.files.find(key);
  if (e == nullptr) return std::nullopt;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t avail_in = e->value_length;
  const std::uint8_t* next_in = e->value;
  std::array<std::uint8_t, 65536> chunk{};
  BrotliDecoderResult result;
  // The decoder moves next_in and avail_in forward itself, so they are set once outside the loop,
  // while the output chunk is reused each round. A file of 150,000 bytes needs at least three
  // rounds of 65,536.
  do {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // next_out now points just past the last byte written, so a partly filled chunk adds only its
    // real content.
    out.insert(out.end(), chunk.data(), next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // An error, or input that ends before the stream's last block, counts as a missing file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// The global hashes come first and are returned even when the key has no entry of its own.
std::vector<PolicyHash> embedded_page_hashes(const EmbeddedFileSet& set, std::string_view key) {
  std::vector<PolicyHash> out(set.global_hashes.begin(), set.global_hashes.end());
  if (const PageHashEntry* page = set.page_hashes.find(key))
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  return out;
}

// Keys begin with "/" and have no empty segments: "/a//b/?x=1" becomes "/a/b", and "/" becomes
// "/index.html". A ".." segment is kept as plain text, since the key is only looked up in a table.
std::string request_path_key(std::string_view request_path) {
  std::string_view path = request_path;
  // The query is cut off before decoding, so an encoded "%3F" remains part of the file name.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.empty()) decoded = "index.html";
  std::string_view rest = decoded;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string key;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) {
      key += '/';
      key += rest.substr(start, end - start);
    }
    start = end + 1;
  }
  // Reached when only slashes were left, as for "//", which loses one slash above and has no
  // segment to add.
  if (key.empty()) key = "/";
  return key;
}

// Splits the policy into directives, adds each hash to the directive it belongs to, and joins them
// again in their original order. With a script hash H, "script-src blob:" becomes "script-src
// 'self' blob: H"; if there is no script-src, "script-src 'self' H" is added at the end.
std::string policy_with_hashes(std::string_view policy, std::span<const PolicyHash> hashes) {
  struct Directive {
    std::string name;
    std::string sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = trim_spaces(policy.substr(start, end - start));
    if (!part.empty()) {
      std::size_t space = part.find(' ');
      directives.push_back({std::string(part.substr(0, space)), space == std::string_view::npos
                                                                    ? std::string()
                                                                    : std::string(trim_spaces(part.substr(space)))});
    }
    start = end + 1;
  }
  for (const PolicyHash& h : hashes) {
    std::string_view name = directive_name(h.directive);
    auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
      directives.push_back({std::string(name), ""});
      // push_back may move the vector's storage, so the iterator is taken anew.
      it = directives.end() - 1;
    }
    // The added spaces let one search find 'self' as a whole word, also at the start or end of the
    // list.
    std::string padded = " " + it->sources + " ";
    // A script-src or style-src replaces default-src for its kind, so a newly added one without
    // 'self' would block the page's own files.
    if (padded.find(" 'self' ") == std::string::npos)
      it->sources = it->sources.empty() ? "'self'" : "'self' " + it->sources;
    it->sources += " ";
    it->sources += h.source;
  }
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    if (!d.sources.empty()) out += " " + d.sources;
  }
  return out;
}

// The extension decides first and is compared case-sensitively; the leading bytes are examined
// only when no listed extension matches, so "/logo.PNG" is recognised by its signature.
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> body) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kByExtension{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kByExtension) {
    if (key.ends_with(ext)) return std::string(type);
  }
  auto starts = [&](std::string_view sig) {
    // The cast matters where char is signed: there "\x89" is negative and would never equal the
    // byte 0x89.
    return body.size() >= sig.size() && std::equal(sig.begin(), sig.end(), body.begin(), [](char a, std::uint8_t b) {
             return static_cast<std::uint8_t>(a) == b;
           });
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF8")) return "image/gif";
  if (starts("wOF2")) return "font/woff2";
  if (starts("%PDF-")) return "application/pdf";
  return "application/octet-stream";
}

std::optional<ServedFile> serve_embedded_request(const EmbeddedFileSet& set, std::string_view request_path,
                                                 std::string_view policy) {
  std::string key = request_path_key(request_path);
  // For "/docs" this tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html". The
  // last entry means that an unknown path gets the front page, and nullopt is left for a set whose
  // front page cannot be read either.
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    auto body = get_embedded_file(set, candidate);
    if (!body) continue;
    ServedFile served{candidate, std::move(*body), "", std::nullopt};
    served.content_type = content_type_for(candidate, served.body);
    // The hashes are looked up under the candidate that matched, not the requested key, so a
    // fallback page gets its own hashes. Other file types carry no policy.
    if (candidate.ends_with(".html")) {
      auto hashes = embedded_page_hashes(set, candidate);
      served.content_security_policy = policy_with_hashes(policy, hashes);
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace velmora::shell
