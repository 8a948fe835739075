#include "managed_rwkv/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "managed_rwkv/download_sources.h"
#include "managed_rwkv/install_files.h"
#include "managed_rwkv/install_log.h"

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
      ctx.proxy ? std::optional<std::string>(http::redact_url_credentials(*ctx.proxy)) : std::nullopt;
  auto client = http::Client::create(download_client_options(ctx.proxy));
  if (!client) {
    if (shown_proxy) return outcome(Kind::Fatal, "代理 URL 无效（" + *shown_proxy + "）: " + client.error());
    return outcome(Kind::Fatal, "HTTP client 创建失败: " + client.error());
  }
  if (shown_proxy) install_log("[rwkv-install] mirror via proxy: " + *shown_proxy);

  // HEAD, with its own overall limit.
  {
    http::ClientOptions head_options = client->options();
    head_options.timeout_ms = download_timeouts().head_ms;
    head_options.stall_timeout_ms = 0;
    auto head_client = http::Client::create(head_options);
    if (!head_client) return outcome(Kind::Fatal, "HTTP client 创建失败: " + head_client.error());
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

  http::Request get{.method = "GET", .url = url};
  if (ctx.byte_counter > 0 && ctx.byte_counter < ctx.expected_size) {
    get.headers.push_back({"Range", "bytes=" + std::to_string(ctx.byte_counter) + "-"});
  }
  auto response = client->send(get, ctx.cancel.get());
  if (!response) {
    if (response.error().kind == http::ErrorKind::Cancelled) return outcome(Kind::Cancelled);
    return outcome(Kind::NextSource, "GET 请求失败: " + response.error().message);
  }
  if (response->status() < 200 || response->status() > 299) {
    return outcome(Kind::NextSource, "GET 返回 HTTP " + std::to_string(response->status()));
  }

  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (response->status() == 206 || ctx.byte_counter == 0) {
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
  if (fd < 0) return outcome(Kind::Fatal, "打开 .part 文件失败: " + errno_text(errno));
  PartFile part(fd);

  Clock::time_point tick = Clock::now();
  Clock::time_point window_start = tick;
  std::uint64_t mark = ctx.byte_counter;
  std::string bytes;
  while (true) {
    if (ctx.cancel->load()) return outcome(Kind::Cancelled);
    auto more = response->read_chunk_into(bytes, ctx.cancel.get());
    if (!more) {
      if (more.error().kind == http::ErrorKind::Cancelled) return outcome(Kind::Cancelled);
      return outcome(Kind::NextSource, "流读取失败: " + more.error().message);
    }
    if (!*more) break;
    if (ctx.cancel->load()) return outcome(Kind::Cancelled);
    // Never more than the expected size: a source that sends more is not the expected file.
    if (bytes.size() > ctx.expected_size - std::min(ctx.byte_counter, ctx.expected_size)) {
      return outcome(Kind::NextSource, "下载字节数超过预期（预期 " + std::to_string(ctx.expected_size) + "，实际至少 " +
                                           std::to_string(ctx.byte_counter + bytes.size()) + "）");
    }
    ctx.hasher.update(bytes);
    if (auto written = part.write(bytes); !written) {
      return outcome(Kind::Fatal, "写入 .part 失败: " + written.error());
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
  }
  if (auto closed = part.close(); !closed) return outcome(Kind::Fatal, "flush .part 失败: " + closed.error());
  if (ctx.byte_counter != ctx.expected_size) {
    return outcome(Kind::NextSource, "下载完成但字节数不符（预期 " + std::to_string(ctx.expected_size) + "，实际 " +
                                         std::to_string(ctx.byte_counter) + "）");
  }
  return outcome(Kind::Succeeded);
}

}  // namespace velmora::managed_rwkv
