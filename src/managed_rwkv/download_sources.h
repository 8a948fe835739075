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

#include "platform/http_client.h"

namespace velmora::managed_rwkv {

// Limits of the download clients and the install's child program. The stall limit ends a source that sends no byte for that
// long; tests shorten them through the seam below.
struct DownloadTimeouts {
  std::uint64_t connect_ms = 20'000;
  std::uint64_t head_ms = 15'000;
  std::uint64_t stall_ms = 60'000;
  std::uint32_t max_redirects = 10;
  // The runtime's own device listing ("--list-devices") is killed after this long.
  std::uint64_t device_listing_ms = 30'000;
};

DownloadTimeouts download_timeouts();
// Test seam: replaces the limits for every later download of this process.
void set_download_timeouts_for_testing(const DownloadTimeouts& timeouts);

// Client options of one download: no whole-request limit, the connect and stall limits, the
// redirect limit, the user's proxy or else the environment's.
http::ClientOptions download_client_options(const std::optional<std::string>& proxy);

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
MirrorProbeResult probe_download_mirror(const std::string& url, std::size_t index,
                                        const std::optional<std::string>& proxy,
                                        std::optional<std::uint64_t> expected_size);

// Reachable results first, each group in source order; when none is reachable, `sources`
// unchanged.
std::vector<std::string> order_probed_mirrors(std::vector<MirrorProbeResult> results,
                                              const std::vector<std::string>& sources);

// Probes all sources at once and orders them; takes about as long as the slowest probe.
std::vector<std::string> rank_download_mirrors(std::optional<std::uint64_t> expected_size,
                                               const std::vector<std::string>& sources,
                                               const std::optional<std::string>& proxy);

}  // namespace velmora::managed_rwkv
