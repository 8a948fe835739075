// download_sources.h: the HTTP side of the runtime downloads: the time limits every download
// client uses, the ranking of a file's sources by one parallel HEAD each, and the reading of a
// Content-Length value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managed_rwkv/runtime_environment.h"
#include "platform/http_client.h"

namespace velmora::managed_rwkv {

// Client options of one download: no whole-request limit, the connect and stall limits of
// `limits`, its redirect limit, the user's proxy or else the environment's.
http::ClientOptions download_client_options(const DownloadTimeouts& limits, const std::optional<std::string>& proxy);

// A header value that is visible ASCII (and tab) and reads as an unsigned 64-bit decimal number
// with at most one leading "+"; none otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view value);
// The same rule for override texts (environment values, trimmed by the caller).
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

struct MirrorProbeResult {
  std::string url;
  std::size_t index = 0;
  bool reachable = false;
};

// One HEAD (redirects followed); reachable on 2xx unless a readable Content-Length differs from
// `expected_size`. Never fails.
MirrorProbeResult probe_download_mirror(const DownloadTimeouts& limits, const std::string& url, std::size_t index,
                                        const std::optional<std::string>& proxy,
                                        std::optional<std::uint64_t> expected_size);

// Reachable results first, each group in source order; when none is reachable, `sources`
// unchanged.
std::vector<std::string> order_probed_mirrors(std::vector<MirrorProbeResult> results,
                                              const std::vector<std::string>& sources);

// Probes all sources at once and orders them; takes about as long as the slowest probe.
std::vector<std::string> rank_download_mirrors(const DownloadTimeouts& limits,
                                               std::optional<std::uint64_t> expected_size,
                                               const std::vector<std::string>& sources,
                                               const std::optional<std::string>& proxy);

}  // namespace velmora::managed_rwkv
