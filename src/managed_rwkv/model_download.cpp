/*
 * Fetches the model file from a single address and sorts the result into success, try the next
 * source, give up, or cancelled. A HEAD request first weeds out sources that answer badly or
 * announce the wrong size, then a streaming GET fills the .part file while the caller's context
 * carries the hasher and byte count. Both live in that context, so a download can continue from
 * bytes hashed earlier, and the caller must reset them together with the file before another
 * source starts from zero.
 */
#include "managed_rwkv/model_download.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "managed_rwkv/download_sources.h"
#include "managed_rwkv/install_files.h"
#include "commands/process_log.h"
#include "platform/install_io.h"
#include "platform/install_pipeline.h"
#include "platform/stream_download.h"

namespace velmora::managed_rwkv {
namespace {

using Kind = MirrorOutcome::Kind;

MirrorOutcome outcome(Kind kind, std::string error = {}) { return MirrorOutcome{kind, std::move(error)}; }

// Message templates for download_fault_text(). The names in braces are placeholders, so they must
// stay intact when a text is reworded.
constexpr install_io::DownloadWords kModelWords{
    .client = {"代理 URL 无效（{proxy}）: {cause}", "HTTP client 创建失败: {cause}"},
    .transfer = {"GET 请求失败: {cause}", "GET 返回 HTTP {status}", "流读取失败: {cause}", "流读取失败: {cause}"},
    .file = {"{cause}", "打开 .part 文件失败: {cause}", "写入 .part 失败: {cause}", "flush .part 失败: {cause}"},
    .over_limit = "下载字节数超过预期（预期 {limit}，实际至少 {bytes}）"};

// What the .part file or the client did ends the installation; what the source did only that source.
bool source_failed_for_good(const install_io::DownloadFault& f) {
  using Fault = install_io::DownloadFault::Kind;
  // Client options are the same for each source, so a client that can't be built would fail
  // everywhere. Other stream faults, such as a bad status or a broken read, belong to this one
  // address.
  if (f.kind == Fault::Stream) return f.stream.stage == http::StreamGetError::Stage::Client;
  // Too many bytes is the source's doing, while trouble with the local file would recur with the
  // next one. Cancelled would also count as final here, so the caller must handle it beforehand.
  return f.kind != Fault::OverLimit;
}

}  // namespace

// Whole percent, rounded down: 50 of 200 bytes at 1572864 bytes per second gives 25% and 1.5 MB/s,
// and 199 of 200 gives 99%. The percentage stays 0 when the expected size is 0 or when bytes * 100
// would overflow 64 bits.
std::string download_tick_message(std::uint64_t bytes, std::uint64_t expected, std::uint64_t speed) {
  std::uint64_t percent = 0;
  if (expected > 0 && bytes <= std::numeric_limits<std::uint64_t>::max() / 100) percent = bytes * 100 / expected;
  char mb[64];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(speed) / 1048576.0);
  return "下载中 " + std::to_string(percent) + "% (" + mb + " MB/s)";
}

MirrorOutcome download_model_from_mirror(ModelDownloadContext& ctx, const std::string& url) {
  // For messages only; the connection itself uses ctx.proxy with its credentials intact.
  const std::optional<std::string> shown_proxy =
      ctx.proxy ? std::optional<std::string>(http::redact_proxy_credentials(*ctx.proxy)) : std::nullopt;
  const auto client_failed = [&](const std::string& cause) {
    if (shown_proxy) return outcome(Kind::Fatal, "代理 URL 无效（" + *shown_proxy + "）: " + cause);
    return outcome(Kind::Fatal, "HTTP client 创建失败: " + cause);
  };
  const http::ClientOptions client_options = download_client_options(ctx.timeouts, ctx.proxy);

  // HEAD, with its own overall limit.
  {
    // Works on a copy so that the GET keeps its stall limit and doesn't inherit the short overall
    // limit, which would cut off a long download.
    http::ClientOptions head_options = client_options;
    head_options.timeout_ms = ctx.timeouts.head_ms;
    head_options.stall_timeout_ms = 0;
    auto head_client = http::Client::create(head_options);
    if (!head_client) return client_failed(head_client.error());
    if (shown_proxy) commands::log_line("[rwkv-install] mirror via proxy: " + *shown_proxy);
    auto head = head_client->send(http::Request{.method = "HEAD", .url = url}, ctx.cancel.get());
    if (!head) {
      // Told apart from other errors first, or a cancel during the HEAD would send the caller on
      // to the next source.
      if (head.error().kind == http::ErrorKind::Cancelled) return outcome(Kind::Cancelled);
      return outcome(Kind::NextSource, "HEAD 请求失败: " + head.error().message);
    }
    if (head->status() < 200 || head->status() > 299) {
      return outcome(Kind::NextSource, "HEAD 返回 HTTP " + std::to_string(head->status()));
    }
    // A missing or unreadable length is let through, because the byte limit and the final count
    // still catch a wrong size. With 1000 bytes expected, a header of 990 rejects the source
    // before any of the body is fetched.
    if (auto value = head->header("Content-Length")) {
      if (auto length = parse_content_length(*value); length && *length != ctx.expected_size) {
        return outcome(Kind::NextSource, "镜像 Content-Length 与预期不符（预期 " + std::to_string(ctx.expected_size) +
                                             "，实际 " + std::string(*value) + "）");
      }
    }
  }

  http::StreamGetOptions get;
  get.url = url;
  get.client = client_options;
  install_io::FileDownload file;
  file.path = ctx.part_path;
  file.limit = ctx.expected_size;
  file.hasher = &ctx.hasher;
  file.cancel = ctx.cancel.get();
  file.on_restart = [&] {
    set_managed_rwkv_install_progress(*ctx.app, *ctx.registry, [](ManagedRwkvInstallProgress& p) {
      p.bytes_done = 0;
      p.message = "镜像未支持 Range，重新从头下载…";
    });
  };
  file.on_tick = [&](std::uint64_t done, std::uint64_t speed) {
    const std::string message = download_tick_message(done, ctx.expected_size, speed);
    set_managed_rwkv_install_progress(*ctx.app, *ctx.registry, [&](ManagedRwkvInstallProgress& p) {
      p.bytes_done = done;
      p.speed_bytes_per_sec = speed;
      p.message = message;
    });
  };

  if (auto streamed = install_io::download_to_file(get, file, ctx.byte_counter); !streamed) {
    const install_io::DownloadFault& f = streamed.error();
    if (f.kind == install_io::DownloadFault::Kind::Cancelled) return outcome(Kind::Cancelled);
    const std::string error = install_io::download_fault_text(
        f, kModelWords, {.source = url, .proxy = shown_proxy.value_or(""), .limit = ctx.expected_size});
    return outcome(source_failed_for_good(f) ? Kind::Fatal : Kind::NextSource, error);
  }
  // The counter covers the whole .part file including resumed bytes, so it's compared with the
  // full size: after resuming at 400 of 1000 it must read 1000, not 600.
  if (ctx.byte_counter != ctx.expected_size) {
    return outcome(Kind::NextSource, "下载完成但字节数不符（预期 " + std::to_string(ctx.expected_size) + "，实际 " +
                                         std::to_string(ctx.byte_counter) + "）");
  }
  return outcome(Kind::Succeeded);
}

}  // namespace velmora::managed_rwkv
