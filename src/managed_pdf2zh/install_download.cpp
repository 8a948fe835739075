/*
 * Brings the pack archive to the partial path by trying the sources in order until one succeeds.
 * fetch_pdf2zh_pack supplies the steps: each attempt is announced in the registry, sent by its
 * prefix to the local copy or the HTTP download, and its partial file is deleted on failure. Both
 * ways write under the same cap and cancel flag, flush the file, and turn faults into user texts
 * through the word tables below. A cancel is marked in the registry before its error is returned,
 * so the interface and the caller see the same outcome.
 */
#include "managed_pdf2zh/install_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "commands/app_handle.h"
#include "platform/echo.h"
#include "platform/install_io.h"
#include "platform/install_pipeline.h"
#include "platform/stream_download.h"
#include "platform/try.h"
#include "platform/unicode.h"

namespace velmora::managed_pdf2zh {
namespace fs = std::filesystem;
namespace {

// Marks and emits first, then returns the text, so a caller can end with one return and the
// registry already shows the cancel.
std::unexpected<std::string> cancelled(commands::AppHandle& app, Pdf2zhInstallRegistry& registry) {
  mark_pdf2zh_install_cancelled(registry);
  emit_pdf2zh_install_progress(app, registry);
  return std::unexpected(std::string(kInstallCancelledMessage));
}

// Shared by the copy and the download tables, so passing the cap while writing reads the same for
// both kinds of source.
constexpr std::string_view kOverCap = "PDF 版面处理组件下载超过安全上限（{bytes} > {limit} bytes）。";

constexpr install_io::CopyWords kLocalCopyWords{
    .source = {"无法读取本地 PDF 版面处理组件: {cause}", "无法打开本地 PDF 版面处理组件: {cause}",
               "无法读取本地 PDF 版面处理组件: {cause}", "读取本地 PDF 版面处理组件失败: {cause}"},
    .too_large = "本地 PDF 版面处理组件超过安全上限（{bytes} > {limit} bytes）。",
    .over_limit = kOverCap,
    .target = {"无法创建下载目录: {cause}", "无法创建 pack 文件: {cause}", "复制本地 PDF 版面处理组件失败: {cause}",
               "刷新本地 PDF 版面处理组件失败: {cause}"}};

constexpr install_io::DownloadWords kPackDownloadWords{
    .client = {"PDF 版面处理组件代理 URL 无效: {cause}", "无法创建 PDF 版面处理组件下载 HTTP client: {cause}"},
    .transfer = {"下载 PDF 版面处理组件失败: {cause}", "下载 PDF 版面处理组件返回 HTTP {status}",
                 "读取 pack 下载流失败: {cause}", "读取 pack 下载流失败: {cause}"},
    .file = {"无法创建下载目录: {cause}", "无法创建 pack 文件: {cause}", "写入 pack 文件失败: {cause}",
             "刷新 pack 文件失败: {cause}"},
    .over_limit = kOverCap};

// Whole percent, rounded down: 52428800 of 209715200 gives 25. It can pass 100, because the cap
// lets a file run somewhat beyond its declared size.
std::uint64_t percent_of(std::uint64_t written, std::uint64_t declared) {
  if (declared == 0) return 0;
  // Above this bound written * 100 would wrap around to a small number, so the product is held at
  // the largest 64-bit value instead.
  if (written > std::numeric_limits<std::uint64_t>::max() / 100)
    return std::numeric_limits<std::uint64_t>::max() / declared;
  return written * 100 / declared;
}

}  // namespace

std::expected<std::uint64_t, std::string> pdf2zh_download_cap(std::optional<std::uint64_t> declared) {
  if (!declared) return kAbsoluteDownloadCap;
  // A declared size equal to the cap is still accepted. Refusing larger ones here also keeps the
  // sum below from overflowing.
  if (*declared > kAbsoluteDownloadCap) {
    return std::unexpected("PDF 版面处理组件声明大小超过安全上限（" + std::to_string(*declared) + " > " +
                           std::to_string(kAbsoluteDownloadCap) + " bytes）。");
  }
  // A declared 1000000 gives 1065536. A declared 681574000 would give 681639536 and is cut to
  // 681574400.
  return std::min(*declared + kDownloadCapMargin, kAbsoluteDownloadCap);
}

std::expected<fs::path, std::string> local_pdf2zh_pack_path(std::string_view source) {
  std::string_view rest = source;
  while (rest.starts_with("file://")) rest.remove_prefix(7);
  fs::path local{std::string(rest)};
  if (!local.is_absolute()) {
    // Shown as the rest of its address, without the credentials it may carry.
    const std::string shown = redact_url_credentials("file://" + std::string(rest)).substr(7);
    return std::unexpected("本地 PDF 版面处理组件路径必须是绝对路径: " + echo(shown));
  }
  return local;
}

std::expected<void, std::string> copy_local_pdf2zh_pack(commands::AppHandle& app, Pdf2zhInstallRegistry& registry,
                                                        std::string_view source, const Pdf2zhFetch& fetch,
                                                        const std::atomic<bool>& cancel) {
  VELMORA_TRY_ASSIGN(const fs::path local, local_pdf2zh_pack_path(source));
  // Looked at once before the copy opens anything; during the copy the flag is passed along in the
  // options.
  if (cancel.load()) return cancelled(app, registry);
  // Only a regular file is read: a FIFO would block the open (and every cancel after it) for
  // good, and a device such as /dev/zero never ends.
  install_io::FileCopy copy;
  copy.cancel = &cancel;
  copy.limit = fetch.cap;
  copy.regular_only = true;
  copy.make_folder = true;
  copy.sync = true;
  auto copied = install_io::copy_file(local, fetch.partial_path, copy);
  if (!copied) return std::unexpected(install_io::copy_fault_text(copied.error(), kLocalCopyWords, fetch.cap));
  // A cancelled copy comes back as a value with stopped set, not as an error, so it must be caught
  // before the progress below reports a finished copy.
  if (copied->stopped) return cancelled(app, registry);
  // The registry hears of a local copy only once it is complete. Without a declared size the
  // copied bytes serve as the total, so done and total agree.
  set_pdf2zh_install_progress(app, registry, [&](Pdf2zhInstallProgress& p) {
    p.bytes_done = copied->bytes;
    p.bytes_total = fetch.declared_size.value_or(copied->bytes);
    p.message = "已复制本地 PDF 版面处理组件。";
  });
  return {};
}

std::expected<void, std::string> download_pdf2zh_pack_from_url(commands::AppHandle& app,
                                                               Pdf2zhInstallRegistry& registry, std::string_view source,
                                                               const Pdf2zhFetch& fetch,
                                                               const std::atomic<bool>& cancel) {
  http::StreamGetOptions options;
  options.url = std::string(source);
  // A blank proxy setting counts as none; otherwise the surrounding blanks are trimmed off.
  if (fetch.proxy_url && !unicode::is_blank(*fetch.proxy_url))
    options.proxy = std::string(unicode::trim(*fetch.proxy_url));
  options.head_limit = fetch.connect_limit;
  options.stall_limit = fetch.stall_limit;

  install_io::FileDownload file;
  file.path = fetch.partial_path;
  file.limit = fetch.cap;
  file.make_folder = true;
  file.sync = true;
  file.cancel = &cancel;
  // Refuses an oversized answer by its headers, before the body is written. An answer without a
  // content length passes here and is held by file.limit alone.
  file.check_head = [&](const http::StreamHead& head) -> std::expected<void, std::string> {
    if (head.content_length && *head.content_length > fetch.cap) {
      return std::unexpected("PDF 版面处理组件下载超过安全上限（上限 " + std::to_string(fetch.cap) + " bytes）。");
    }
    return {};
  };
  file.on_tick = [&](std::uint64_t written, std::uint64_t speed) {
    set_pdf2zh_install_progress(app, registry, [&](Pdf2zhInstallProgress& p) {
      p.bytes_done = written;
      // Without a declared size the total stays at the 0 set when the attempt began, and the
      // message counts bytes instead of percent.
      if (fetch.declared_size) p.bytes_total = *fetch.declared_size;
      p.speed_bytes_per_sec = speed;
      p.message = fetch.declared_size
                      ? "下载 PDF 版面处理组件中 " + std::to_string(percent_of(written, *fetch.declared_size)) + "%"
                      : "下载 PDF 版面处理组件中 (" + std::to_string(written) + " bytes)";
    });
  };

  std::uint64_t written = 0;
  if (auto streamed = install_io::download_to_file(options, file, written); !streamed) {
    // A cancel is kept apart from the other faults because it must be marked in the registry and
    // carries its own fixed text.
    if (streamed.error().kind == install_io::DownloadFault::Kind::Cancelled) return cancelled(app, registry);
    return std::unexpected(install_io::download_fault_text(
        streamed.error(), kPackDownloadWords,
        {.source = source, .redact_mark = "***@", .proxy = options.proxy, .limit = fetch.cap}));
  }
  // The last tick may have left a speed and an older byte count, so the final numbers are written
  // once more with the speed at zero.
  set_pdf2zh_install_progress(app, registry, [&](Pdf2zhInstallProgress& p) {
    p.bytes_done = written;
    p.bytes_total = fetch.declared_size.value_or(written);
    p.speed_bytes_per_sec = 0;
  });
  return {};
}

std::expected<std::string, std::string> fetch_pdf2zh_pack(commands::AppHandle& app, Pdf2zhInstallRegistry& registry,
                                                          const Pdf2zhFetch& fetch, const std::atomic<bool>& cancel) {
  install_io::SourceSteps steps;
  steps.begin = [&](std::size_t i, const std::string& source) {
    // Clears what an earlier run or source left, so bytes of two sources never mix in one file.
    install_io::remove_quietly(fetch.partial_path);
    // Only this redacted form reaches the registry and the message; the attempt itself gets the
    // full address.
    const std::string shown = redact_url_credentials(source);
    set_pdf2zh_install_progress(app, registry, [&](Pdf2zhInstallProgress& p) {
      p.phase = Pdf2zhInstallPhase::Downloading;
      p.source_url = shown;
      p.bytes_done = 0;
      p.bytes_total = fetch.declared_size.value_or(0);
      p.message = (i == 0 ? "正在获取 PDF 版面处理组件: " : "正在尝试备用地址下载 PDF 版面处理组件: ") + shown;
    });
  };
  // Every failure ends only its attempt; a cancel seen after one ends the fetch with its error.
  steps.attempt = [&](std::size_t, const std::string& source) {
    auto attempt = source.starts_with("file://") ? copy_local_pdf2zh_pack(app, registry, source, fetch, cancel)
                                                 : download_pdf2zh_pack_from_url(app, registry, source, fetch, cancel);
    if (attempt) return install_io::SourceOutcome{};
    // Even a cancelled attempt is reported as NextSource. Its error text travels along, and
    // steps.cancel is what stops the loop from going on.
    return install_io::SourceOutcome{install_io::SourceOutcome::Kind::NextSource, std::move(attempt).error()};
  };
  // Deletes after a failure as well as before an attempt, so nothing partial remains when the last
  // source fails.
  steps.failed = [&](std::size_t, const std::string&, const std::string&) {
    install_io::remove_quietly(fetch.partial_path);
  };
  steps.cancel = &cancel;
  auto fetched = install_io::fetch_from_sources(fetch.sources, steps);
  // The success value is an index into fetch.sources, turned back into the full, unredacted
  // address.
  if (fetched) return fetch.sources[*fetched];
  // A cancel seen before the first attempt comes without an attempt's error.
  if (fetched.error().kind == install_io::SourceOutcome::Kind::Cancelled && fetched.error().error.empty()) {
    // No attempt has marked the registry in this case, so it is done here; a cancel within an
    // attempt was already marked there.
    return cancelled(app, registry);
  }
  return std::unexpected(std::move(fetched.error().error));
}

}  // namespace velmora::managed_pdf2zh
