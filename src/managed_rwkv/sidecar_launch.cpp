/*
 * Starts a model runtime as a child process on a local port and returns once it answers its health
 * check. A launch ends the registered child, checks the files, kills stale sidecars, then makes
 * one attempt, or two for llama.cpp: spawn, wait, and on failure collect the log. The registry's
 * record is the shared state and is touched only under a lease. That lease is given up during the
 * health wait, so another launch or a stop can change the record meanwhile; each attempt therefore
 * remembers its own pid and compares it with the registered child.
 */
#include "managed_rwkv/sidecar_launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "commands/process_log.h"
#include "managed_rwkv/connectivity.h"
#include "managed_rwkv/sidecar_cleanup.h"
#include "managed_rwkv/runtime_paths.h"
#include "platform/http_client.h"
#include "platform/unicode.h"
#include "rwkv_providers/batch_planning.h"

namespace velmora::managed_rwkv {

namespace fs = std::filesystem;

namespace {

// Bounds how far back from the end of the log the readers start. The log is appended to across
// launches, so it can grow without limit. The cut falls at a byte, so the first line returned may
// be only the end of a line.
constexpr std::size_t kLogTailBytes = 8192;
// Applied after the byte limit, so long lines leave fewer: with lines of 400 bytes, 8192 bytes
// hold about 20 of them, and the limit of 30 is not reached.
constexpr std::size_t kKeptLogLines = 30;

std::string display(const fs::path& path) { return unicode::lossy_utf8(path.native()); }

// Must run before any other call that can change errno. That is why the error paths below build
// their text first and close the descriptor afterwards.
std::string errno_text() { return std::strerror(errno); }

// Tests the entry itself without following links, so a link counts as present whatever it points
// to. A lookup that fails counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Keeps the end of the list: of 35 lines the first 5 are dropped, and 30 or fewer are returned as
// they are.
std::vector<std::string> last_lines(std::vector<std::string> lines) {
  if (lines.size() > kKeptLogLines) lines.erase(lines.begin(), lines.end() - kKeptLogLines);
  return lines;
}

// The bytes of `path` from `offset` on (at most the last 8192 of them), as lines.
std::vector<std::string> log_lines_since(const fs::path& path, std::uint64_t offset) {
  // A log that can't be opened gives no lines, which vulkan_failed_since then takes as no sign of
  // a Vulkan failure.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string bytes;
  // Nothing is read when the file has not grown past the offset. The test also keeps the unsigned
  // `size - offset` below from wrapping round.
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > offset) {
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // With offset 1000 and size 5000, reading starts at 1000 and covers 4000 bytes. With size
    // 20000 the new part is longer than 8192 bytes, so reading starts at 11808 instead.
    const std::uint64_t from = size - offset > kLogTailBytes ? size - kLogTailBytes : offset;
    bytes.resize(size - from);
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(from));
    // Cuts the buffer to what was really read; without this a short read would leave zero bytes at
    // the end. A failed read gives no lines.
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  return split_log_lines(bytes);
}

// The size stays 0 when fstat fails; the whole log, up to the byte limit, then counts as this
// attempt's output.
struct OpenedLog {
  std::uint64_t size_before = 0;
};

// Creates the log's folder and the log itself, and notes where this attempt's output begins.
std::expected<OpenedLog, std::string> open_runtime_log(const fs::path& log) {
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // Append mode keeps the output of earlier launches, which is why the size has to be noted. The
  // descriptor is closed again before returning: the child's output is directed by path, through
  // the spawn options.
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text());
  struct stat st {};
  OpenedLog opened;
  if (::fstat(fd, &st) == 0) opened.size_before = static_cast<std::uint64_t>(st.st_size);
  ::close(fd);
  return opened;
}

// Watches the child this launch spawned (`pid`), never whichever child is registered now.
std::expected<void, std::string> health_wait(ManagedRwkvRuntimeRegistry& registry, pid_t pid,
                                             const std::string& base_url, std::string_view bind_host,
                                             std::uint16_t port, std::string_view health_path,
                                             const HealthWaitTiming& timing) {
  const std::string url = base_url + std::string(health_path);
  // The request goes to a runtime on this machine, so proxy settings from the environment are left
  // out of it.
  auto client = http::Client::create(
      {.timeout_ms = static_cast<std::uint64_t>(timing.request_timeout.count()), .use_environment_proxy = false});
  if (!client) return std::unexpected("无法创建 HTTP client: " + client.error());
  std::this_thread::sleep_for(timing.first_delay);
  // Taken after the first delay, so that delay is not part of the limit.
  const auto deadline = std::chrono::steady_clock::now() + timing.limit;
  while (true) {
    // Tested only at the start of a round. A request begun just before the deadline still runs to
    // its own timeout, and a good answer to it counts as ready.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(fmt::format("{} 在 {} 秒内未就绪。", health_path, timing.limit.count()));
    }
    {
      // The lease lasts for this block only. The request and the pauses run without it, so a stop
      // or another launch can get at the registry while we wait.
      ManagedRwkvRuntimeRegistry::Lease lease(registry);
      RuntimeRecord& record = registry.record(lease);
      // The child was taken out, or replaced by another launch's, while the lease was free. Going
      // on would judge a process that is not ours.
      if (!record.child || record.child->pid() != pid) {
        return std::unexpected(std::string("Sidecar 进程不在注册表中。"));
      }
      // An exit ends the wait at once instead of running to the deadline. If the query itself
      // fails, the child counts as still running and the deadline remains the bound.
      auto exited = record.child->try_wait();
      if (exited && *exited) {
        const std::string status = (*exited)->text();
        commands::log_line("[rwkv-lifecycle] sidecar exited early: " + status);
        return std::unexpected("Sidecar 进程在就绪前退出 (exit status: " + status + ")。");
      }
    }
    // A request that gets no reply is passed over without a log line, as this is the normal case
    // until the runtime listens. A reply outside 200 to 299 is logged and polled again.
    auto reply = client->send({.method = "GET", .url = url});
    if (reply) {
      const std::uint16_t status = reply->status();
      if (status >= 200 && status <= 299) {
        // The port was free only when it was chosen: whoever answered must be our child.
        if (!listens_as_ours(pid, bind_host, port)) {
          commands::log_line(fmt::format("[rwkv-lifecycle] port {} answered by another process", port));
          return std::unexpected(port_taken_message(port));
        }
        commands::log_line(fmt::format("[rwkv-lifecycle] {} OK", health_path));
        return {};
      }
      commands::log_line(fmt::format("[rwkv-lifecycle] {} poll: HTTP {}", health_path, status));
    }
    std::this_thread::sleep_for(timing.poll_pause);
  }
}

// A path list for the child: the runtime's library folder first, then ours. An empty entry would
// mean the current folder, so none is added.
std::expected<std::string, std::string> library_path_with(const fs::path& folder) {
  const std::string first = display(folder);
  // The colon separates entries in LD_LIBRARY_PATH and can't be escaped, so a folder with one in
  // its name would be read as two folders.
  if (first.find(':') != std::string::npos) return std::unexpected("路径包含 ':': " + first);
  // Ours as this process has it: the child inherits the rest of it too.
  const std::optional<std::string> current = platform::process_environment().variable("LD_LIBRARY_PATH");
  if (!current || current->empty()) return first;
  return first + ":" + *current;
}

}  // namespace

// Splits at '\n' and drops a '\r' just before it. "a\r\nb" gives "a" and "b"; "a\n" gives just
// "a", with no empty line after it; "\n\n" gives two empty lines. A last line without '\n' is kept
// as it is, including a '\r' at its end. Empty input gives an empty list.
std::vector<std::string> split_log_lines(std::string_view bytes) {
  const std::string text = unicode::lossy_utf8(bytes);
  std::vector<std::string> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

// Decides whether a failed llama.cpp launch is tried again on the CPU. Any of the three names is
// enough alone, but "error loading model" counts only with "vk::" in the same line, since a model
// can fail to load for reasons that have nothing to do with Vulkan. The match is case-sensitive.
bool has_vulkan_marker(std::string_view line) {
  for (std::string_view marker : {"ErrorExtensionNotPresent", "ErrorFeatureNotPresent", "ErrorInitializationFailed"}) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  return line.find("error loading model") != std::string_view::npos && line.find("vk::") != std::string_view::npos;
}

// Reads the end of the log whichever attempt wrote it, unlike log_lines_since. A log that can't be
// found by stat is an empty result, not an error; failures after that are errors naming the step.
std::expected<std::vector<std::string>, std::string> read_runtime_log_tail(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::vector<std::string>{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open log: " + errno_text());
  // Asks for the size again, now of the opened file, as the path may have been replaced or the
  // file may have grown since the first look.
  if (::fstat(fd, &st) != 0) {
    const std::string error = "stat log: " + errno_text();
    ::close(fd);
    return std::unexpected(error);
  }
  const off_t size = st.st_size;
  // A log of 10000 bytes is read from byte 1808; one of 8192 bytes or fewer is read from its
  // start.
  const off_t from = size > static_cast<off_t>(kLogTailBytes) ? size - static_cast<off_t>(kLogTailBytes) : 0;
  if (::lseek(fd, from, SEEK_SET) < 0) {
    const std::string error = "seek log: " + errno_text();
    ::close(fd);
    return std::unexpected(error);
  }
  std::string bytes;
  char buffer[4096];
  // Reads to the end of the file rather than to the size seen above, so output added meanwhile is
  // included and the result can exceed 8192 bytes.
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; the same read is simply made again.
      if (errno == EINTR) continue;
      const std::string error = "read log: " + errno_text();
      ::close(fd);
      return std::unexpected(error);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return split_log_lines(bytes);
}

// Binds to port 0, which makes the kernel pick a free port, and reads the choice back with
// getsockname. The socket is closed before returning so that the child can bind the port itself.
// Another process can take it in between, so the number is a candidate, and health_wait checks who
// really listens there.
std::expected<std::uint16_t, std::string> allocate_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string error = errno_text();
    ::close(fd);
    return std::unexpected(error);
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Element 0 is the sidecar path, the arguments follow. The stale-process test recognises a sidecar
// by this path, the model and tokenizer paths and the flags written here, so a change to the flags
// must be matched there, or leftovers of earlier runs are no longer found by their command line.
std::vector<std::string> build_sidecar_command_line(const ManagedRwkvRuntimeProfile& profile, const fs::path& sidecar,
                                                    const std::optional<fs::path>& tokenizer, const fs::path& model,
                                                    std::uint16_t port, const std::optional<std::string>& gpu_layers,
                                                    std::uint64_t ctx_size, std::uint64_t parallel) {
  std::string_view host = profile.bind_host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string h(host);
  const std::string p = std::to_string(port);
  // Empty when there is no tokenizer. In a launch that happens only for llama.cpp, which isn't
  // passed one; check_required_files refuses the other kinds before this.
  const std::string tokenizer_text = tokenizer ? display(*tokenizer) : std::string();
  switch (profile.kind) {
    case ManagedRwkvRuntimeKind::RwkvMobile:
      return {display(sidecar),
              "--model",
              display(model),
              "--tokenizer",
              tokenizer_text,
              "--backend",
              std::string(profile.backend),
              "--host",
              h,
              "--port",
              p,
              "--model-name",
              std::string(profile.model_alias)};
    case ManagedRwkvRuntimeKind::RwkvLightning:
      return {
          display(sidecar), "--model-path", display(model), "--vocab-path", tokenizer_text, "--host", h, "--port", p};
    case ManagedRwkvRuntimeKind::LlamaCpp: {
      std::vector<std::string> argv = {display(sidecar),
                                       "--model",
                                       display(model),
                                       "--host",
                                       h,
                                       "--port",
                                       p,
                                       "--alias",
                                       std::string(profile.model_alias),
                                       "--ctx-size",
                                       std::to_string(ctx_size),
                                       "--gpu-layers",
                                       gpu_layers.value_or("auto"),
                                       "--parallel",
                                       std::to_string(parallel)};
      // A given layer count marks the CPU attempt: "0" yields `--gpu-layers 0 --device none`, so
      // that no GPU device is used at all. Without a count the runtime gets "auto" and chooses for
      // itself.
      if (gpu_layers) argv.insert(argv.end(), {"--device", "none"});
      return argv;
    }
  }
  // A new runtime kind needs its own case above: sidecar_spawn_options skips element 0 and so
  // relies on a list that is not empty.
  return {};
}

namespace {

// A failure that ends the launch: its text and the state `Failed` go into the record.
std::unexpected<std::string> fail(RuntimeRecord& record, std::string text) {
  record.last_error = text;
  record.state = ManagedRwkvRuntimeState::Failed;
  return std::unexpected(std::move(text));
}

// A port or log failure: the text goes into the record, the state stays as it was.
std::unexpected<std::string> fail_keeping_state(RuntimeRecord& record, std::string text) {
  record.last_error = text;
  return std::unexpected(std::move(text));
}

// The files the profile's runtime needs, in the order they are checked; gives the child's
// working folder, the sidecar's own.
std::expected<fs::path, std::string> check_required_files(RuntimeRecord& record,
                                                          const ManagedRwkvRuntimeProfile& profile,
                                                          const SidecarLaunchInputs& inputs) {
  const bool needs_tokenizer = profile.kind != ManagedRwkvRuntimeKind::LlamaCpp;
  if (needs_tokenizer && !inputs.tokenizer) return std::unexpected(std::string("分词表文件不存在。"));
  // The first missing file is the one reported, so with both sidecar and model absent the message
  // names the sidecar.
  std::vector<std::pair<std::string_view, fs::path>> required = {{"sidecar", inputs.sidecar}, {"model", inputs.model}};
  if (needs_tokenizer) required.emplace_back("tokenizer", *inputs.tokenizer);
  for (const auto& [label, path] : required) {
    if (!entry_exists(path)) return fail(record, std::string(label) + " 文件不存在: " + display(path));
  }
  // A bare file name has no parent path, and the child's working folder and the runtime's library
  // folder are both derived from it.
  if (!inputs.sidecar.has_parent_path()) return std::unexpected(std::string("sidecar 路径没有父目录。"));
  return inputs.sidecar.parent_path();
}

// The MLX back end loads default.metallib from the sidecar's folder: copied there when missing.
// A failed copy is no failure: the child then runs in the source's folder, which holds the library.
std::expected<fs::path, std::string> stage_metallib(RuntimeRecord& record, const SidecarLaunchInputs& inputs,
                                                    fs::path working_dir) {
  const fs::path target = working_dir / "default.metallib";
  std::error_code ec;
  // A regular file already in place is used as it is, without comparing it with the source. The
  // source is needed only when this test fails.
  if (fs::is_regular_file(fs::symlink_status(target, ec))) return working_dir;
  if (!inputs.metallib_source) {
    return fail(record, "MLX 后端启用，但找不到 default.metallib。请重新运行 fetch-rwkv-sidecar.sh。");
  }
  const fs::path& source = *inputs.metallib_source;
  if (!fs::is_regular_file(fs::symlink_status(source, ec))) {
    return fail(record, "MLX 后端需要的 default.metallib 不存在: " + display(source));
  }
  std::error_code copy_error;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, copy_error);
  if (!copy_error) {
    commands::log_line("[rwkv-lifecycle] staged default.metallib at " + display(target) + " (from " + display(source) +
                       ")");
  } else {
    commands::log_line("[rwkv-lifecycle] could not copy metallib to " + display(target) + ": " + copy_error.message() +
                       "; falling back to cwd=" + display(source.parent_path()));
    // A source given as a bare file name has an empty parent, which would be no usable working
    // folder; the sidecar's folder is then kept.
    if (source.has_parent_path()) working_dir = source.parent_path();
  }
  return working_dir;
}

// What every attempt of one launch starts from.
struct LaunchPlan {
  // The profile, inputs and environment are references to the launch's arguments, so a plan must
  // not outlive that call. The limits are stored by value, so both attempts run with the same
  // context size and parallel count.
  const ManagedRwkvRuntimeProfile& profile;
  const SidecarLaunchInputs& inputs;
  const platform::Environment& env;
  fs::path working_dir;
  std::string log_text;
  rwkv_providers::ManagedLlamaCppLimits limits;
};

// One attempt's child, registered and not yet answering.
struct SpawnedAttempt {
  // The process id is held twice: `pid` is the unsigned form for the record and the result, 0 when
  // there is no positive id, while `own_pid` keeps the system's type for comparing with the
  // registered child.
  std::uint16_t port = 0;
  std::string base_url;
  std::vector<std::string> argv;
  std::uint64_t log_size_before = 0;  // where this attempt's output begins in the runtime log
  std::uint32_t pid = 0;
  pid_t own_pid = 0;  // the child this attempt watches, whichever is registered later
};

void log_launch_block(bool relaunch, const std::vector<std::string>& argv, const LaunchPlan& plan, std::uint16_t port) {
  commands::log_line(relaunch ? "[rwkv-lifecycle] === sidecar relaunch (CPU fallback) ==="
                              : "[rwkv-lifecycle] === sidecar launch ===");
  // Joined with plain spaces and no quoting, so a path with a space in it can't be told from two
  // arguments in this log line.
  commands::log_line("[rwkv-lifecycle]   command: " + join(argv, " "));
  commands::log_line("[rwkv-lifecycle]   cwd:     " + display(plan.working_dir));
  commands::log_line("[rwkv-lifecycle]   log:     " + plan.log_text);
  commands::log_line(fmt::format("[rwkv-lifecycle]   port:    {}", port));
}

// The child's program, arguments, folder and streams; the runtime's library folder goes first in
// its library path when the pack has one.
std::expected<process::SpawnOptions, std::string> sidecar_spawn_options(const LaunchPlan& plan,
                                                                        const std::vector<std::string>& argv) {
  process::SpawnOptions options;
  options.program = plan.inputs.sidecar;
  // The program is set separately, so element 0 is left out here; passing it on would give the
  // sidecar its own path as first argument.
  options.args.assign(argv.begin() + 1, argv.end());
  options.working_dir = plan.working_dir;
  options.stdin_mode = process::Stdio::Null;
  // Both output streams go to the log whose size open_runtime_log noted. The failure text and the
  // Vulkan test read that file, so a stream sent elsewhere would be lost to them.
  options.stdout_file = plan.inputs.runtime_log;
  options.stderr_to_stdout = true;
  if (plan.profile.runtime_lib_dir) {
    const fs::path lib = plan.inputs.sidecar.parent_path() / *plan.profile.runtime_lib_dir;
    std::error_code ec;
    // A pack without this folder is no error: the child is then started without a library path set
    // here.
    if (fs::is_directory(lib, ec)) {
      commands::log_line("[rwkv-lifecycle]   prepend LD_LIBRARY_PATH: " + display(lib));
      auto joined = library_path_with(lib);
      if (!joined) return std::unexpected("拼接 LD_LIBRARY_PATH 失败: " + joined.error());
      options.set_env["LD_LIBRARY_PATH"] = *joined;
    }
  }
  return options;
}

// A port, the command line and the log for one attempt, then the spawn and its registration.
std::expected<SpawnedAttempt, std::string> spawn_attempt(RuntimeRecord& record, const LaunchPlan& plan,
                                                         const std::optional<std::string>& gpu_layers, bool relaunch) {
  SpawnedAttempt attempt;
  // A fresh port for each attempt. The port and the log come before the state changes to Starting,
  // so a failure in either leaves the state as it was.
  auto port = allocate_loopback_port();
  if (!port) return fail_keeping_state(record, "无法分配本地端口: " + port.error());
  attempt.port = *port;
  attempt.base_url = "http://" + std::string(plan.profile.bind_host) + ":" + std::to_string(attempt.port);
  attempt.argv = build_sidecar_command_line(plan.profile, plan.inputs.sidecar, plan.inputs.tokenizer, plan.inputs.model,
                                            attempt.port, gpu_layers, plan.limits.ctx_size, plan.limits.parallel);
  auto log = open_runtime_log(plan.inputs.runtime_log);
  if (!log) return fail_keeping_state(record, "无法打开运行时日志: " + log.error());
  // Must be noted before the spawn: once the child writes, its first lines would fall before the
  // offset and the Vulkan test would miss them.
  attempt.log_size_before = log->size_before;
  record.state = ManagedRwkvRuntimeState::Starting;
  log_launch_block(relaunch, attempt.argv, plan, attempt.port);

  auto options = sidecar_spawn_options(plan, attempt.argv);
  if (!options) return std::unexpected(std::move(options.error()));
  auto child = plan.env.spawn(*options);
  if (!child) return fail(record, "无法启动 sidecar 进程: " + child.error() + "\n日志文件: " + plan.log_text);
  // Read before the child is moved into the record below; after that the local object no longer
  // stands for the process.
  attempt.own_pid = child->pid();
  attempt.pid = child->pid() > 0 ? static_cast<std::uint32_t>(child->pid()) : 0;
  commands::log_line(fmt::format("[rwkv-lifecycle]   pid:     {}", attempt.pid));
  // From here on the record owns the child. The caller still holds the lease, so others see the
  // child together with its port, address and pid, not half of them.
  record.child = std::move(*child);
  record.port = attempt.port;
  record.base_url = attempt.base_url;
  record.pid = attempt.pid;
  record.started_at = format_utc_timestamp(plan.env);
  record.last_error.reset();
  // Each port is listed once, even when the kernel hands out the same number again, and it stays
  // listed when the attempt fails.
  if (std::find(record.served_ports.begin(), record.served_ports.end(), attempt.port) == record.served_ports.end()) {
    record.served_ports.push_back(attempt.port);
  }
  return attempt;
}

// Needs the lease, as it writes to the record. The result takes its values from the record, and
// the attempt's own fill in only where the record has none.
ManagedRwkvStartResult mark_ready(RuntimeRecord& record, SpawnedAttempt attempt, bool cpu_fallback,
                                  const platform::Environment& env) {
  record.state = ManagedRwkvRuntimeState::Ready;
  record.cpu_fallback = cpu_fallback;
  ManagedRwkvStartResult result;
  result.pid = record.pid.value_or(attempt.pid);
  result.port = record.port.value_or(attempt.port);
  result.base_url = record.base_url.value_or(attempt.base_url);
  result.started_at = record.started_at && !record.started_at->empty() ? *record.started_at : format_utc_timestamp(env);
  result.command = std::move(attempt.argv);
  result.message = std::string(cpu_fallback ? kRuntimeReadyCpuFallbackMessage : kRuntimeReadyMessage);
  return result;
}

// Only our own child: a runtime registered since belongs to whoever registered it.
void forget_own_child(RuntimeRecord& record, pid_t own_pid) {
  if (!record.child || record.child->pid() != own_pid) return;
  // The slot is emptied before the kill, so the record no longer holds a child that is being
  // ended. State and last error are left alone here; the caller sets them once it knows whether
  // another attempt follows.
  kill_registered_child(std::move(*std::exchange(record.child, std::nullopt)));
  record.port.reset();
  record.base_url.reset();
  record.pid.reset();
  record.started_at.reset();
}

// The health wait's error with the log's path, its last lines and the loopback hint.
std::string attempt_failure_text(const RuntimeEnvironment& registry_env, const LaunchPlan& plan,
                                 const std::string& error) {
  std::string text = error + "\n日志文件: " + plan.log_text;
  // A log that can't be read must not hide the health wait's error, so its section is just left
  // out. The tail is of the whole log and may hold lines from before this attempt.
  auto tail = read_runtime_log_tail(plan.inputs.runtime_log);
  const std::vector<std::string> kept = last_lines(tail ? std::move(*tail) : std::vector<std::string>{});
  if (!kept.empty()) text += "\n--- sidecar log ---\n" + join(kept, "\n");
  if (auto hint = loopback_hint_for_error(registry_env, plan.profile)) text += *hint;
  return text;
}

// Whether the lines this attempt wrote show that the Vulkan back end failed.
bool vulkan_failed_since(const fs::path& log, std::uint64_t size_before) {
  // The offset keeps a Vulkan error of an earlier launch from causing a retry now. Only the last
  // 30 lines of this attempt are searched, so a marker further back is not seen.
  const std::vector<std::string> lines = last_lines(log_lines_since(log, size_before));
  return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return has_vulkan_marker(line); });
}

}  // namespace

std::expected<ManagedRwkvStartResult, std::string> launch_managed_sidecar(ManagedRwkvRuntimeRegistry& registry,
                                                                          const ManagedRwkvRuntimeProfile& profile,
                                                                          const SidecarLaunchInputs& inputs,
                                                                          const platform::Environment& env) {
  // The environment can replace the 45 seconds, and the value is cut to whole seconds; the delays
  // and the request timeout keep their defaults.
  const HealthWaitTiming timing{.limit = std::chrono::duration_cast<std::chrono::seconds>(
                                    env.wait(platform::Wait::runtime_health, std::chrono::seconds(45)))};
  // Takes the registry lock itself, so it has to run before our own lease is made.
  if (stop_registered_sidecar(registry)) {
    commands::log_line("[rwkv-lifecycle] stopped existing managed sidecar before starting " + std::string(profile.id));
  }
  ManagedRwkvRuntimeRegistry::Lease lock(registry);
  RuntimeRecord& record = registry.record(lock);
  sidecar_exit_message(record);
  record.profile_id = std::string(profile.id);

  auto working_dir = check_required_files(record, profile, inputs);
  if (working_dir && profile.backend == "mlx") working_dir = stage_metallib(record, inputs, std::move(*working_dir));
  if (!working_dir) return std::unexpected(std::move(working_dir.error()));
  // Has to come before the spawn, because our new child would match the same identity and be
  // killed with the leftovers. It runs with the lease held, so other users of the registry wait
  // through both passes and the pause between them.
  if (auto cleaned =
          kill_stale_sidecars({&profile, inputs.sidecar, inputs.tokenizer, inputs.model, inputs.runtime_dir}, env);
      !cleaned) {
    return fail(record, cleaned.error());
  }

  const LaunchPlan plan{.profile = profile,
                        .inputs = inputs,
                        .env = env,
                        .working_dir = std::move(*working_dir),
                        .log_text = display(inputs.runtime_log),
                        .limits = rwkv_providers::managed_llama_cpp_limits(env)};
  // llama.cpp gets a second attempt on the CPU when its Vulkan back end fails.
  std::vector<std::optional<std::string>> attempts = {std::nullopt};
  // With no value the first attempt runs with "auto" layers; "0" makes the second run on the CPU.
  // The other kinds get a single attempt.
  if (profile.kind == ManagedRwkvRuntimeKind::LlamaCpp) attempts.emplace_back("0");
  for (std::size_t index = 0; index < attempts.size(); ++index) {
    const std::optional<std::string>& gpu_layers = attempts[index];
    auto attempt = spawn_attempt(record, plan, gpu_layers, index > 0);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    // health_wait takes its own lease in each round, so ours must be free, and a stop command need
    // not wait for the whole health limit.
    lock.unlock();
    auto healthy = health_wait(registry, attempt->own_pid, attempt->base_url, profile.bind_host, attempt->port,
                               profile.health_path, timing);
    lock.lock();
    // Only the CPU attempt has a layer count, so its presence tells the caller that the fallback
    // is in use.
    if (healthy) return mark_ready(record, std::move(*attempt), gpu_layers.has_value(), env);

    // Comes before the check of `record.child` below: with our own child removed, one that is
    // still registered must belong to another launch.
    forget_own_child(record, attempt->own_pid);
    std::string text = attempt_failure_text(registry.environment(), plan, healthy.error());
    const bool vulkan_failed = vulkan_failed_since(inputs.runtime_log, attempt->log_size_before);
    // Another launch's runtime is registered now: its record is not ours to mark.
    if (record.child) return std::unexpected(std::move(text));
    // Only a Vulkan failure is worth a second try; a plain timeout ends the launch. In the first
    // attempt 0 + 1 < 2 holds and the loop goes on; in the second 1 + 1 < 2 does not, so its
    // failure is final.
    if (vulkan_failed && index + 1 < attempts.size()) {
      commands::log_line("[rwkv-lifecycle] Vulkan device error detected, retrying with --gpu-layers 0");
      continue;
    }
    return fail(record, std::move(text));
  }
  return fail(record, "无法启动 sidecar 进程");  // not reached: the last attempt always returns
}

}  // namespace velmora::managed_rwkv
