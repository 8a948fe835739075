// embedded_files.h: the front end's files compiled into the program, and how a request on the
// application's origin finds one.
//
// Every file of the front end's build output is stored as one Brotli stream (22-bit window)
// under its path key ("/index.html", "/Group 22.png"), in an exact-match table built at build
// time (tools/embed). The table also carries the policy hash sources of the script files.
// Everything is read-only and may be used from any thread; each request decodes afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

enum class PolicyDirective : std::uint8_t { ScriptSrc, StyleSrc };

struct PolicyHash {
  PolicyDirective directive = PolicyDirective::ScriptSrc;
  std::string_view source;  // "'sha256-<base64>'"
};

struct EmbeddedEntry {
  const char* key = nullptr;  // nullptr: an empty slot
  std::uint64_t key_length = 0;
  const std::uint8_t* value = nullptr;
  std::uint64_t value_length = 0;
};

struct EmbeddedFileMap {
  std::span<const EmbeddedEntry> slots;
  std::span<const std::uint32_t> displacements;
  std::uint64_t seed = 0;
  const EmbeddedEntry* find(std::string_view key) const;
};

struct PageHashEntry {
  const char* key = nullptr;
  std::uint64_t key_length = 0;
  std::span<const PolicyHash> hashes;
};

struct PageHashMap {
  std::span<const PageHashEntry> slots;
  std::span<const std::uint32_t> displacements;
  std::uint64_t seed = 0;
  const PageHashEntry* find(std::string_view key) const;
};

struct EmbeddedFileSet {
  EmbeddedFileMap files;
  std::span<const PolicyHash> global_hashes;  // one script-src source per script file, path order
  PageHashMap page_hashes;
};

// The set the build compiled in from the front end's output folder.
const EmbeddedFileSet& compiled_frontend_files();

// The decoded file; none when the key is absent or its stream does not decode to its end.
std::optional<std::vector<std::uint8_t>> get_embedded_file(const EmbeddedFileSet& set, std::string_view key);

// The global hashes followed by the page's own list.
std::vector<PolicyHash> embedded_page_hashes(const EmbeddedFileSet& set, std::string_view key);

// The request path (query and fragment allowed) reduced to a key: one trailing "/" dropped,
// percent-decoded, empty becomes "index.html", rebuilt as "/" + the non-empty components.
std::string request_path_key(std::string_view request_path);

// `policy` with each hash source added to its directive; a directive that gains a source also
// gains 'self' when it lacks it.
std::string policy_with_hashes(std::string_view policy, std::span<const PolicyHash> hashes);

struct ServedFile {
  std::string key;  // the key that was found
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // only for ".html" keys
};

// Serves a request on the application's origin: the key, then key + ".html", then
// key + "/index.html", then "/index.html". None when even that is missing.
std::optional<ServedFile> serve_embedded_request(const EmbeddedFileSet& set, std::string_view request_path,
                                                 std::string_view policy);

// The content type by extension (scripts, stylesheets and pages always by extension), else by
// the bytes' signature, else application/octet-stream.
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> body);

}  // namespace velmora::shell
