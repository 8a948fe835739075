/*
 * Finds out whether this machine can open TCP connections to its own loopback addresses and turns
 * the answer into a report with advice. Each probe listens on a free port in the calling thread
 * while a second thread connects to it. A diagnosis resolves the profile, probes, asks PowerShell
 * for network and firewall rows, and classifies the result; a failed query merely leaves its list
 * empty. RuntimeEnvironment can supply its own prober and PowerShell launcher, and without a
 * launcher each PowerShell run here fails to start.
 */
#include "managed_rwkv/connectivity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "managed_rwkv/runtime_paths.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/unicode.h"

namespace velmora::managed_rwkv {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The accept loop runs for the connect limit plus the grace, 1200 + 250 = 1450 ms, so a connection
// made just before the connect limit can still be accepted. Keep the loop longer than the connect.
constexpr std::chrono::milliseconds kConnectLimit{1200};
constexpr std::chrono::milliseconds kAcceptGrace{250};
constexpr std::chrono::milliseconds kAcceptPoll{20};
constexpr std::chrono::milliseconds kQueryLimit{3000};

std::string errno_text(int err) { return std::strerror(err); }

// A socket address of one loopback host, with a port.
struct LoopbackAddress {
  // Zeroed, so the port stays 0 unless it is filled in; bind reads port 0 as a request for any
  // free port.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

LoopbackAddress loopback_address(std::string_view host) {
  LoopbackAddress out;
  if (host == "::1") {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    out.length = sizeof(sockaddr_in6);
    out.family = AF_INET6;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.length = sizeof(sockaddr_in);
  }
  return out;
}

// Owns one descriptor and closes it on each way out of a function. A negative value, from a failed
// socket call, is held but not closed; copying is deleted because two owners would close the same
// number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connects without blocking, so that the wait is bounded by poll and not by the system's much
// longer TCP timeout. The connection is only a test: it is shut down at once and no data is sent.
std::expected<void, std::string> connect_with_timeout(const LoopbackAddress& address) {
  Fd fd(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    // EINPROGRESS means that the attempt is still under way; any other error is already final.
    if (errno != EINPROGRESS) return std::unexpected(errno_text(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kConnectLimit.count()));
    if (ready == 0) return std::unexpected(std::string("connection timed out"));
    if (ready < 0) return std::unexpected(errno_text(errno));
    // A socket also becomes writable when its connect has failed, so poll alone proves nothing.
    // SO_ERROR holds the real outcome: 0 for connected, or for example ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(errno_text(errno));
    if (err != 0) return std::unexpected(errno_text(err));
  }
  (void)::shutdown(fd.get(), SHUT_RDWR);
  return {};
}

std::uint64_t whole_ms_since(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

// This platform has no PowerShell: every run fails to start, as the missing program would.
std::expected<process::CapturedRun, std::string> missing_powershell(const std::vector<std::string>&,
                                                                    std::chrono::milliseconds) {
  return std::unexpected(std::string("PowerShell is not available on this platform"));
}

// The one way to PowerShell for both runners below, so a launcher in the environment replaces each
// of their runs. It receives the complete argument vector and the time limit.
std::expected<process::CapturedRun, std::string> launch_powershell(const RuntimeEnvironment& env,
                                                                   std::string_view command,
                                                                   std::chrono::milliseconds limit) {
  const std::vector<std::string> argv = powershell_argv(command);
  return env.powershell_launcher ? env.powershell_launcher(argv, limit) : missing_powershell(argv, limit);
}

// Turns a scalar into display text: true gives "true", 4 gives "4". A missing key, null, an array,
// an object or a row that is no object all give nothing, so the caller cannot tell these apart.
std::optional<std::string> field_text(const json::Value& row, std::string_view key) {
  if (!row.is_object()) return std::nullopt;
  const json::Value* v = row.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_bool()) return std::string(v->as_bool() ? "true" : "false");
  if (v->is_number()) return json::to_string(*v);
  if (v->is_string()) return v->as_string();
  return std::nullopt;
}

// Accepts the category as a number, as digit text or as a name, since PowerShell's JSON may write
// an enum as its number. Both 1 and "1" give "Private"; an unknown number such as 7 stays "7", and
// other text passes through unchanged.
std::optional<std::string> network_category(const json::Value& row) {
  if (!row.is_object()) return std::nullopt;
  const json::Value* v = row.find("NetworkCategory");
  if (v == nullptr) return std::nullopt;
  static constexpr std::string_view kNames[] = {"Public", "Private", "DomainAuthenticated"};
  if (v->is_number()) {
    const json::Number& n = v->as_number();
    // The kind is checked before the index is used, so negative and fractional numbers never reach
    // the table and fall through to their plain text.
    if (n.kind == json::Number::Kind::PosInt && n.u <= 2) return std::string(kNames[n.u]);
    return json::to_string(*v);
  }
  if (v->is_string()) {
    const std::string& s = v->as_string();
    if (s == "0" || s == "1" || s == "2") return std::string(kNames[s[0] - '0']);
    return s;
  }
  if (v->is_bool()) return std::string(v->as_bool() ? "true" : "false");
  return std::nullopt;
}

// A query's rows: null none, an array its elements, any other value one row.
std::vector<const json::Value*> rows_of(const json::Value& value) {
  // The pointers lead into the given value, which must stay alive and unchanged while the rows are
  // in use.
  std::vector<const json::Value*> rows;
  if (value.is_null()) return rows;
  if (value.is_array()) {
    for (const json::Value& e : value.as_array()) rows.push_back(&e);
  } else {
    // ConvertTo-Json writes a single piped object bare, not as an array of one, so a machine with
    // one network still yields one row.
    rows.push_back(&value);
  }
  return rows;
}

}  // namespace

// Runs one full round trip: bind and listen, connect from a second thread, accept here. The three
// flags record how far it got, and error keeps the reason for stopping. A failure before the
// thread starts returns early, with latency_ms not set.
LoopbackProbeResult probe_loopback_host(std::string_view host) {
  LoopbackProbeResult result;
  result.host = std::string(host);
  LoopbackAddress address = loopback_address(host);
  Fd listener(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    result.error = "bind failed: " + errno_text(errno);
    return result;
  }
  // Set only once socket, bind and listen have all succeeded; a later failure leaves it true,
  // which separates a missing address family from a blocked connection.
  result.bind_ok = true;
  // The listener must not block: otherwise accept4 would wait forever when the connection is
  // filtered, and the deadline below would never be checked.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    result.error = "set_nonblocking failed: " + errno_text(errno);
    return result;
  }
  // The address was bound with port 0, so the port that the system chose has to be read back
  // before anyone can connect. The length goes in as the buffer size and comes out as the address
  // size.
  LoopbackAddress local;
  local.family = address.family;
  local.length = sizeof local.storage;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0) {
    result.error = "read local addr failed: " + errno_text(errno);
    return result;
  }

  const SteadyClock::time_point start = SteadyClock::now();
  // Written by the connector thread and read here only after the join, so no lock is needed. The
  // address is captured by value, these two by reference; they must outlive the thread.
  std::expected<void, std::string> connected = std::unexpected(std::string());
  bool thread_failed = false;
  std::thread connector;
  try {
    connector = std::thread([&connected, &thread_failed, local] {
      // An exception that leaves a thread's function ends the whole program, so it is turned into
      // a flag.
      try {
        connected = connect_with_timeout(local);
      } catch (...) { thread_failed = true; }
    });
  } catch (const std::system_error& e) {
    result.error = std::string("connect thread could not be started: ") + e.what();
    return result;
  }

  std::optional<std::string> accept_error;
  const SteadyClock::time_point deadline = SteadyClock::now() + kConnectLimit + kAcceptGrace;
  while (SteadyClock::now() < deadline) {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      (void)::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      result.accepted = true;
      break;
    }
    // No connection is waiting yet, or a signal interrupted the call: try again after 20 ms. Any
    // other error ends the loop but still goes on to the join.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      std::this_thread::sleep_for(kAcceptPoll);
      continue;
    }
    accept_error = "accept failed: " + errno_text(errno);
    break;
  }
  // Needed on every path once the thread runs: destroying a joinable std::thread terminates the
  // program, and the join makes the thread's writes visible here.
  connector.join();
  if (thread_failed) {
    result.error = "connect thread panicked";
  } else if (connected) {
    // Connecting and accepting are judged apart, because the system can complete the handshake
    // through the listen queue before accept4 is called. An accept error is therefore reported
    // even though the connect worked.
    result.connect_ok = true;
    result.error = accept_error;
  } else {
    result.error = connected.error();
  }
  // Includes the 20 ms polling steps and the join, so it is the time of the whole exchange and not
  // a pure connect time.
  result.latency_ms = whole_ms_since(start);
  return result;
}

LoopbackProbeSummary probe_loopback_hosts(const RuntimeEnvironment& env, const ManagedRwkvRuntimeProfile& profile) {
  if (env.loopback_prober) return env.loopback_prober(profile);
  LoopbackProbeSummary summary;
  summary.probes.push_back(probe_loopback_host("127.0.0.1"));
  summary.probes.push_back(probe_loopback_host("::1"));
  // These references are taken after both push_back calls, since a growing vector may move its
  // elements.
  const LoopbackProbeResult& v4 = summary.probes[0];
  const LoopbackProbeResult& v6 = summary.probes[1];
  summary.loopback_ipv4_ok = v4.bind_ok && v4.connect_ok && v4.accepted;
  // Left unset when ::1 cannot be bound, so a machine without IPv6 reads as unknown rather than as
  // failing. For a profile that listens on ::1, unset still counts as not reachable below.
  if (v6.bind_ok) summary.loopback_ipv6_ok = v6.connect_ok && v6.accepted;
  summary.target_loopback_ok = profile.bind_host.find("::1") != std::string_view::npos
                                   ? summary.loopback_ipv6_ok.value_or(false)
                                   : summary.loopback_ipv4_ok;
  return summary;
}

// Gives text to append to an error message, hence the leading blank line, or nothing when the
// target can be reached. It probes afresh on each call; the built-in prober can take about 2 ×
// 1450 = 2900 ms when no connection arrives, so call it only after a failure.
std::optional<std::string> loopback_hint_for_error(const RuntimeEnvironment& env,
                                                   const ManagedRwkvRuntimeProfile& profile) {
  if (probe_loopback_hosts(env, profile).target_loopback_ok) return std::nullopt;
  return "\n\nVelmora 本机连接诊断: Windows 无法连接 " + std::string(profile.bind_host) +
         "。这通常不是模型或 runtime 问题，而是本机 loopback TCP 被系统防火墙、网络过滤/WFP 驱动或安全软件拦截。"
         "请在设置里的“本地运行时”执行连接诊断，或先检查当前网络是否为公用网络。";
}

// The command stays a single argument, whatever spaces it contains. NoProfile keeps the user's
// profile scripts from adding output or delay, and NonInteractive makes a prompt fail instead of
// waiting.
std::vector<std::string> powershell_argv(std::string_view command) {
  return {"powershell", "-NoProfile", "-NonInteractive",   "-ExecutionPolicy",
          "Bypass",     "-Command",   std::string(command)};
}

// For queries whose answer may be missing: a failed start, a timeout, a non-zero exit and output
// that is not JSON all become nothing, without a reason. Use run_powershell_with_timeout where the
// user needs to see why.
std::optional<json::Value> run_powershell(const RuntimeEnvironment& env, std::string_view command) {
  auto run = launch_powershell(env, command, kQueryLimit);
  if (!run || run->timed_out || !run->status || !run->status->success()) return std::nullopt;
  // Bytes that are not UTF-8 are replaced instead of rejected, so an oddly encoded adapter name
  // does not lose the whole answer.
  const std::string text = unicode::lossy_utf8(run->out);
  auto value = json::parse(unicode::trim(text));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// For commands run for their effect: standard output is ignored, and each failure has its own
// text. A failed start carries the launcher's reason, a run without an exit status counts as timed
// out, and a non-zero exit returns the trimmed standard error, which may be empty.
std::expected<void, std::string> run_powershell_with_timeout(const RuntimeEnvironment& env, std::string_view command,
                                                             std::chrono::milliseconds limit) {
  auto run = launch_powershell(env, command, limit);
  if (!run) return std::unexpected("无法启动 PowerShell: " + run.error());
  if (run->timed_out || !run->status) return std::unexpected(std::string("PowerShell 操作超时。"));
  if (run->status->success()) return {};
  return std::unexpected(std::string(unicode::trim(unicode::lossy_utf8(run->err))));
}

// Yields one entry per row, in order, even for a row that is no object; such an entry has all its
// fields empty.
std::vector<NetworkProfileInfo> parse_network_profiles(const json::Value& value) {
  std::vector<NetworkProfileInfo> out;
  for (const json::Value* row : rows_of(value)) {
    out.push_back({field_text(*row, "Name"), field_text(*row, "InterfaceAlias"), network_category(*row),
                   field_text(*row, "IPv4Connectivity"), field_text(*row, "IPv6Connectivity")});
  }
  return out;
}

std::vector<FirewallProfileInfo> parse_firewall_profiles(const json::Value& value) {
  std::vector<FirewallProfileInfo> out;
  for (const json::Value* row : rows_of(value)) {
    FirewallProfileInfo info;
    info.name = field_text(*row, "Name");
    if (row->is_object()) {
      // Only a JSON boolean is taken; a number or text leaves the field as it was constructed.
      if (const json::Value* enabled = row->find("Enabled"); enabled && enabled->is_bool())
        info.enabled = enabled->as_bool();
    }
    info.default_inbound_action = field_text(*row, "DefaultInboundAction");
    info.default_outbound_action = field_text(*row, "DefaultOutboundAction");
    out.push_back(std::move(info));
  }
  return out;
}

// Ignores case because network_category passes unknown text through as it came. A missing category
// does not count as public.
bool is_public_category(const std::optional<std::string>& category) {
  return category && unicode::ascii_lower(*category) == "public";
}

// Picks one of three outcomes. A reachable target comes first, even on a public network; next
// comes an unreachable target with at least one public network; last, an unreachable target with
// none. Only the latter two name a suspected issue.
ConnectivityDiagnosticsReport classify_loopback_issue(const ManagedRwkvRuntimeProfile& profile,
                                                      LoopbackProbeSummary summary,
                                                      std::vector<NetworkProfileInfo> network_profiles,
                                                      std::vector<FirewallProfileInfo> firewall_profiles,
                                                      const platform::Environment& app_env) {
  static constexpr std::string_view kA1 = "重新启动本地运行时，并查看运行时日志的最后 80 行。";
  static constexpr std::string_view kA2 = "确认没有其他进程占用 Velmora 分配的端口。";
  static constexpr std::string_view kB1 = "先把当前 Wi-Fi/以太网网络从 Public 改为 Private，然后重启 Velmora 再试。";
  static constexpr std::string_view kC1 =
      "如果安装过腾讯电脑管家、Clash/TUN、公司安全软件或网络加速器，请先完全退出或卸载它们做一次诊断验证。";
  static constexpr std::string_view kC2 =
      "仍然失败时，用“安全模式带网络”测试同样的 127.0.0.1 连接；安全模式恢复则基本指向第三方驱动或服务。";
  static constexpr std::string_view kC3 =
      "如果安全模式也失败，再执行 sfc /scannow 和 DISM /Online /Cleanup-Image /RestoreHealth 修复 Windows 网络栈。";

  ConnectivityDiagnosticsReport report;
  const std::string host(profile.bind_host);
  // Points into network_profiles, so that list must not change until the hint is built and the
  // outcome chosen; it is moved into the report only at the end. The first public row decides, and
  // later ones are not looked at.
  const NetworkProfileInfo* first_public = nullptr;
  for (const NetworkProfileInfo& row : network_profiles) {
    if (is_public_category(row.network_category)) {
      first_public = &row;
      break;
    }
  }
  std::optional<std::string> hint;
  // The command names the adapter, so a public row without an alias gives no hint.
  if (first_public != nullptr && first_public->interface_alias) {
    std::string escaped;
    for (char c : *first_public->interface_alias) {
      if (c == '"') escaped += '`';
      escaped += c;
    }
    hint = "Set-NetConnectionProfile -InterfaceAlias \"" + escaped + "\" -NetworkCategory Private";
  }
  if (summary.target_loopback_ok) {
    report.message = "本机回环连接正常，可以连接 " + host + "。如果本地运行时仍然连不上，请查看运行时日志和端口占用。";
    report.recommended_actions = {std::string(kA1), std::string(kA2)};
    report.powershell_hint = hint;
  } else if (first_public != nullptr) {
    report.suspected_issue = "windows-public-network-loopback-filtering";
    report.message =
        "Windows 无法连接 " + host +
        "，并且当前网络包含 Public 配置。Velmora 可能已经启动了本地翻译服务，但系统层拦住了 localhost 连接。";
    // The advice to switch the network to private is given only along with the command that does
    // it; the three general steps follow in either case.
    if (hint) report.recommended_actions.emplace_back(kB1);
    report.recommended_actions.insert(report.recommended_actions.end(),
                                      {std::string(kC1), std::string(kC2), std::string(kC3)});
    report.powershell_hint = hint;
  } else {
    report.suspected_issue = "windows-loopback-tcp-blocked";
    report.message = "Windows 无法连接 " + host +
                     "。这低于 HTTP 层，常见原因是防火墙、公用网络策略、安全软件或 WFP/TUN 网络过滤驱动。";
    report.recommended_actions = {std::string(kC1), std::string(kC2), std::string(kC3)};
  }
  report.platform = std::string(kPlatformOs) + "-" + std::string(kPlatformArch);
  report.checked_at = format_utc_timestamp(app_env);
  report.target_profile_id = std::string(profile.id);
  report.target_runtime_label = std::string(profile.runtime_label);
  report.target_bind_host = host;
  report.target_loopback_ok = summary.target_loopback_ok;
  report.loopback_ipv4_ok = summary.loopback_ipv4_ok;
  report.loopback_ipv6_ok = summary.loopback_ipv6_ok;
  report.probes = std::move(summary.probes);
  report.network_profiles = std::move(network_profiles);
  report.firewall_profiles = std::move(firewall_profiles);
  return report;
}

// The results do not depend on each other, and a failed query does not stop the report. Without
// network rows no public network is found, so a failed probe is then classified as
// "windows-loopback-tcp-blocked".
ConnectivityDiagnosticsReport collect_connectivity_diagnostics(const RuntimeEnvironment& env,
                                                               const ManagedRwkvRuntimeProfile& profile,
                                                               const platform::Environment& app_env) {
  LoopbackProbeSummary summary = probe_loopback_hosts(env, profile);
  std::vector<NetworkProfileInfo> networks;
  if (auto value = run_powershell(env, kNetworkProfileQuery)) networks = parse_network_profiles(*value);
  std::vector<FirewallProfileInfo> firewalls;
  if (auto value = run_powershell(env, kFirewallProfileQuery)) firewalls = parse_firewall_profiles(*value);
  return classify_loopback_issue(profile, std::move(summary), std::move(networks), std::move(firewalls), app_env);
}

std::string serialize_connectivity_diagnostics(const ConnectivityDiagnosticsReport& report) {
  return json::write_text(report, json::Style::Compact);
}

// An id that does not resolve is the only error returned, and it is found before any probe or
// query runs. Connection trouble is not an error here but the content of the report.
std::expected<ConnectivityDiagnosticsReport, std::string> diagnose_managed_rwkv_connectivity(
    const RuntimeEnvironment& env, const std::optional<std::string>& profile_id, const platform::Environment& app_env) {
  auto profile = resolve_managed_rwkv_profile(profile_id);
  if (!profile) return std::unexpected(std::move(profile).error());
  return collect_connectivity_diagnostics(env, **profile, app_env);
}

}  // namespace velmora::managed_rwkv
