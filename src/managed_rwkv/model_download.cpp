#include "managed_rwkv/model_download.h"

#include <fcntl.h>
#include <unistd.h>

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
#include "platform/stream_download.h"

namespace velmora::managed_rwkv {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = MirrorOutcome::Kind;

MirrorOutcome outcome(Kind kind, std::string error = {}) { return MirrorOutcome{kind, std::move(error)}; }

std::uint64_t speed_of(std::uint64_t bytes, double seconds) {
  const double speed = static_cast<double>(bytes) / std::max(seconds, 0.001);
  if (!(speed > 0)) return 0;
  if (speed >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(speed);
}

// Closes the file on every path.
class PartFile {
 public:
  explicit PartFile(int fd) : fd_(fd) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  int fd() const { return fd_; }
  std::expected<void, std::string> write(std::string_view bytes) { return write_all(fd_, bytes); }
  // Every write went straight to the file; closing reports a late write error.
  std::expected<void, std::string> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::string download_tick_message(std::uint64_t bytes, std::uint64_t expected, std::uint64_t speed) {
  std::uint64_t percent = 0;
  if (expected > 0 && bytes <= std::numeric_limits<std::uint64_t>::max() / 100) percent = bytes * 100 / expected;
  char mb[64];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(speed) / 1048576.0);
  return "下载中 " + std::to_string(percent) + "% (" + mb + " MB/s)";
}

MirrorOutcome download_model_from_mirror(ModelDownloadContext& ctx, const std::string& url) {
  const std::optional<std::string> shown_proxy =
      ctx.proxy ? std::optional<std::string>(http::redact_proxy_credentials(*ctx.proxy)) : std::nullopt;
  const auto client_failed = [&](const std::string& cause) {
    if (shown_proxy) return outcome(Kind::Fatal, "代理 URL 无效（" + *shown_proxy + "）: " + cause);
    return outcome(Kind::Fatal, "HTTP client 创建失败: " + cause);
  };
  const http::ClientOptions client_options = download_client_options(ctx.timeouts, ctx.proxy);

  // HEAD, with its own overall limit.
  {
    http::ClientOptions head_options = client_options;
    head_options.timeout_ms = ctx.timeouts.head_ms;
    head_options.stall_timeout_ms = 0;
    auto head_client = http::Client::create(head_options);
    if (!head_client) return client_failed(head_client.error());
    if (shown_proxy) app::log_line("[rwkv-install] mirror via proxy: " + *shown_proxy);
    auto head = head_client->send(http::Request{.method = "HEAD", .url = url}, ctx.cancel.get());
    if (!head) {
      if (head.error().kind == http::ErrorKind::Cancelled) return outcome(Kind::Cancelled);
      return outcome(Kind::NextSource, "HEAD 请求失败: " + head.error().message);
    }
    if (head->status() < 200 || head->status() > 299) {
      return outcome(Kind::NextSource, "HEAD 返回 HTTP " + std::to_string(head->status()));
    }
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
  get.cancel = ctx.cancel.get();
  if (ctx.byte_counter > 0 && ctx.byte_counter < ctx.expected_size) get.start_offset = ctx.byte_counter;

  // A callback that refuses leaves the outcome here; the text it returns only ends the transfer.
  MirrorOutcome refused;
  const auto refuse = [&](MirrorOutcome out) -> std::expected<void, std::string> {
    refused = std::move(out);
    return std::unexpected(refused.error);
  };
  std::optional<PartFile> part;
  Clock::time_point tick;
  Clock::time_point window_start;
  std::uint64_t mark = 0;

  const auto on_head = [&](const http::StreamHead& head) -> std::expected<void, std::string> {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (head.status == 206 || ctx.byte_counter == 0) {
      flags |= O_APPEND;
    } else {
      ctx.hasher = sha256::Hasher();
      ctx.byte_counter = 0;
      set_managed_rwkv_install_progress(*ctx.app, *ctx.registry, [](ManagedRwkvInstallProgress& p) {
        p.bytes_done = 0;
        p.message = "镜像未支持 Range，重新从头下载…";
      });
      flags |= O_TRUNC;
    }
    const int fd = ::open(ctx.part_path.c_str(), flags, 0644);
    if (fd < 0) return refuse(outcome(Kind::Fatal, "打开 .part 文件失败: " + errno_text(errno)));
    part.emplace(fd);
    tick = Clock::now();
    window_start = tick;
    mark = ctx.byte_counter;
    if (ctx.cancel->load()) return refuse(outcome(Kind::Cancelled));
    return {};
  };

  const auto on_piece = [&](std::string_view bytes) -> std::expected<void, std::string> {
    if (ctx.cancel->load()) return refuse(outcome(Kind::Cancelled));
    // Never more than the expected size: a source that sends more is not the expected file.
    if (bytes.size() > ctx.expected_size - std::min(ctx.byte_counter, ctx.expected_size)) {
      return refuse(outcome(Kind::NextSource, "下载字节数超过预期（预期 " + std::to_string(ctx.expected_size) +
                                                  "，实际至少 " + std::to_string(ctx.byte_counter + bytes.size()) + "）"));
    }
    ctx.hasher.update(bytes);
    if (auto written = part->write(bytes); !written) {
      return refuse(outcome(Kind::Fatal, "写入 .part 失败: " + written.error()));
    }
    ctx.byte_counter += bytes.size();

    const Clock::time_point now = Clock::now();
    if (now - tick >= std::chrono::milliseconds(100)) {
      const double window = std::chrono::duration<double>(now - window_start).count();
      const std::uint64_t speed = speed_of(ctx.byte_counter >= mark ? ctx.byte_counter - mark : 0, window);
      mark = ctx.byte_counter;
      window_start = now;
      const std::uint64_t done = ctx.byte_counter;
      const std::string message = download_tick_message(done, ctx.expected_size, speed);
      set_managed_rwkv_install_progress(*ctx.app, *ctx.registry, [&](ManagedRwkvInstallProgress& p) {
        p.bytes_done = done;
        p.speed_bytes_per_sec = speed;
        p.message = message;
      });
      tick = Clock::now();
    }
    if (ctx.cancel->load()) return refuse(outcome(Kind::Cancelled));
    return {};
  };

  if (auto streamed = http::stream_get(get, on_head, on_piece); !streamed) {
    const http::StreamGetError& e = streamed.error();
    if (e.cancelled) return outcome(Kind::Cancelled);
    switch (e.stage) {
      case http::StreamGetError::Stage::Client: return client_failed(e.message);
      case http::StreamGetError::Stage::Request: return outcome(Kind::NextSource, "GET 请求失败: " + e.message);
      case http::StreamGetError::Stage::Status:
        return outcome(Kind::NextSource, "GET 返回 HTTP " + std::to_string(e.status));
      case http::StreamGetError::Stage::Body: return outcome(Kind::NextSource, "流读取失败: " + e.message);
      case http::StreamGetError::Stage::Callback: return refused;
    }
  }
  if (auto closed = part->close(); !closed) return outcome(Kind::Fatal, "flush .part 失败: " + closed.error());
  if (ctx.byte_counter != ctx.expected_size) {
    return outcome(Kind::NextSource, "下载完成但字节数不符（预期 " + std::to_string(ctx.expected_size) + "，实际 " +
                                         std::to_string(ctx.byte_counter) + "）");
  }
  return outcome(Kind::Succeeded);
}

}  // namespace velmora::managed_rwkv
