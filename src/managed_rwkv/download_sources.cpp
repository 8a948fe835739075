/*
 * Prepares HTTP clients for large downloads and decides in which order a file's sources are tried.
 * Ranking starts one task per source; each sends a HEAD through a client built from the download
 * options with tighter limits, and the collected results are then sorted. The decimal parser
 * serves the size comparison inside a probe. Nothing is shared between the tasks but the caller's
 * limits, which they only read.
 */
#include "managed_rwkv/download_sources.h"

#include <algorithm>
#include <future>
#include <limits>

namespace velmora::managed_rwkv {

http::ClientOptions download_client_options(const DownloadTimeouts& limits, const std::optional<std::string>& proxy) {
  http::ClientOptions options;
  // The length of a big file's transfer cannot be known beforehand, so the stall limit, not a
  // total one, ends a dead connection.
  options.timeout_ms = http::ClientOptions::kNoTimeout;
  options.connect_timeout_ms = limits.connect_ms;
  options.stall_timeout_ms = limits.stall_ms;
  options.max_redirects = limits.max_redirects;
  // Larger pieces than the library's 16 KiB: fewer wake-ups for a file of hundreds of MiB,
  // and still little held at once.
  options.receive_buffer_bytes = 64 * 1024;
  options.use_environment_proxy = true;
  if (proxy) options.proxy = *proxy;
  return options;
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so far, a
    // final 5 gives exactly the 64-bit maximum and passes, while a final 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!http::is_valid_header_value(value)) return std::nullopt;
  return parse_u64_decimal(value);
}

MirrorProbeResult probe_download_mirror(const DownloadTimeouts& limits, const std::string& url, std::size_t index,
                                        const std::optional<std::string>& proxy,
                                        std::optional<std::uint64_t> expected_size) {
  // Starts as unreachable, so each early return below reports a failure without further work.
  MirrorProbeResult result{url, index, false};
  http::ClientOptions options = download_client_options(limits, proxy);
  // A HEAD carries no body, so here the whole request gets a limit in place of the stall limit.
  options.timeout_ms = limits.head_ms;
  options.stall_timeout_ms = 0;
  auto client = http::Client::create(options);
  if (!client) return result;
  auto response = client->send(http::Request{.method = "HEAD", .url = url});
  if (!response) return result;
  const std::uint16_t status = response->status();
  if (status < 200 || status > 299) return result;
  if (!expected_size) {
    result.reachable = true;
    return result;
  }
  const auto header = response->header("Content-Length");
  const auto length = header ? parse_content_length(*header) : std::nullopt;
  // A missing or unreadable length does not count against a mirror; only a readable, different one
  // does. With 1000 expected, a 200 answer announcing 512 is unreachable.
  result.reachable = !length || *length == *expected_size;
  return result;
}

std::vector<std::string> order_probed_mirrors(std::vector<MirrorProbeResult> results,
                                              const std::vector<std::string>& sources) {
  // std::sort is not stable, so the index breaks ties and keeps source order within each group. If
  // only B and C of A, B, C answer, the order is B, C, A: unreachable mirrors move back but are
  // not dropped.
  std::sort(results.begin(), results.end(), [](const MirrorProbeResult& a, const MirrorProbeResult& b) {
    if (a.reachable != b.reachable) return a.reachable;
    return a.index < b.index;
  });
  const bool any = std::any_of(results.begin(), results.end(), [](const MirrorProbeResult& r) { return r.reachable; });
  if (!any) return sources;
  std::vector<std::string> out;
  out.reserve(results.size());
  for (MirrorProbeResult& r : results) out.push_back(std::move(r.url));
  return out;
}

std::vector<std::string> rank_download_mirrors(const DownloadTimeouts& limits,
                                               std::optional<std::uint64_t> expected_size,
                                               const std::vector<std::string>& sources,
                                               const std::optional<std::string>& proxy) {
  if (sources.empty()) return {};
  std::vector<std::future<MirrorProbeResult>> probes;
  probes.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The async policy forces real parallel runs; a deferred task would start only at get(), one
    // after another. `limits` goes by reference, which holds because the futures are all waited
    // for before this function returns; the other arguments are copied into the task.
    probes.push_back(
        std::async(std::launch::async, probe_download_mirror, std::cref(limits), sources[i], i, proxy, expected_size));
  }
  std::vector<MirrorProbeResult> results;
  for (auto& probe : probes) results.push_back(probe.get());
  return order_probed_mirrors(std::move(results), sources);
}

}  // namespace velmora::managed_rwkv
