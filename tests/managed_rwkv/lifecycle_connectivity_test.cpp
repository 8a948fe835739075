// Loopback diagnosis and repair: real probes of this machine's loopback, and the PowerShell
// side on canned output through a stand-in launcher (this platform has no PowerShell).
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "managed_rwkv/connectivity.h"
#include "managed_rwkv/connectivity_repair.h"
#include "managed_rwkv/lifecycle_fixture.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velmora::managed_rwkv {
namespace {

// Dereferences without a check, so the text must be valid JSON; meant for literals and for output
// this code has just serialized.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// Uses real sockets, so it needs a machine whose IPv4 loopback works.
TEST(LoopbackProbe, ConnectsToThisMachinesLoopback) {
  const LoopbackProbeResult v4 = probe_loopback_host("127.0.0.1");
  EXPECT_TRUE(v4.bind_ok);
  EXPECT_TRUE(v4.connect_ok);
  EXPECT_TRUE(v4.accepted);
  EXPECT_EQ(v4.error, std::nullopt);
  // Has to be fatal, since the latency is dereferenced on the next line and is an optional that
  // may be empty.
  ASSERT_TRUE(v4.latency_ms);
  EXPECT_LT(*v4.latency_ms, 1450u);

  // A default environment carries no replacement prober, unlike the one the Repair tests set up,
  // so this also probes for real.
  const LoopbackProbeSummary summary = probe_loopback_hosts(RuntimeEnvironment{}, default_runtime_profile());
  ASSERT_EQ(summary.probes.size(), 2u);
  // Only the host of the second probe is checked, because a machine without IPv6 may fail it. The
  // target still counts as working, as it is the IPv4 address.
  EXPECT_EQ(summary.probes[1].host, "::1");
  EXPECT_TRUE(summary.target_loopback_ok);
  // The hint is for errors that a blocked loopback could explain, so there is none while the
  // loopback works.
  EXPECT_EQ(loopback_hint_for_error(RuntimeEnvironment{}, default_runtime_profile()), std::nullopt);
}

TEST(ConnectivityQueries, ReadNetworkAndFirewallRows) {
  // PowerShell may write an enum as a number or as its name, so the rows mix numbers, digits in
  // quotes, names and values of the wrong type.
  const auto networks = parse_network_profiles(parsed(
      R"([{"Name":"Home","InterfaceAlias":"Wi-Fi","NetworkCategory":1,"IPv4Connectivity":4,"IPv6Connectivity":"NoTraffic"},
          {"NetworkCategory":"1"},{"NetworkCategory":"Public"},{"NetworkCategory":3},{"NetworkCategory":0},
          {"NetworkCategory":true},{"NetworkCategory":[1]},7])"));
  // The bare 7 at the end still counts as a row, with all its fields empty, so one odd element
  // does not cost the others.
  ASSERT_EQ(networks.size(), 8u);
  // Only the category number is turned into a name here; the connectivity value 4 stays as the
  // text "4".
  EXPECT_EQ(
      json::write_text(networks[0], json::Style::Compact),
      R"({"name":"Home","interfaceAlias":"Wi-Fi","networkCategory":"Private","ipv4Connectivity":"4","ipv6Connectivity":"NoTraffic"})");
  // In row order: 1 and "1" both give Private and 0 gives Public, an unknown 3 is kept as text,
  // true becomes "true", and a list or a row that is no object gives nothing.
  const std::optional<std::string> categories[] = {"Private", "Private", "Public",     "3",
                                                   "Public",  "true",    std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < networks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(networks[i].network_category, categories[i]);
  }
  EXPECT_EQ(parse_network_profiles(parsed(R"({"Name":"One"})")).size(), 1u) << "a single object is one row";
  EXPECT_TRUE(parse_network_profiles(parsed("null")).empty());

  const auto firewalls = parse_firewall_profiles(parsed(
      R"([{"Name":"Domain","Enabled":true,"DefaultInboundAction":4,"DefaultOutboundAction":"Allow"},{"Enabled":1}])"));
  ASSERT_EQ(firewalls.size(), 2u);
  EXPECT_EQ(firewalls[0].enabled, true);
  EXPECT_EQ(firewalls[0].default_inbound_action, "4");
  // Stricter than the text fields, which accept numbers: guessing here could report a firewall as
  // on when its state is unknown.
  EXPECT_EQ(firewalls[1].enabled, std::nullopt) << "a number is not a boolean";
}

// Builds the result of a probe without touching the network. The target always binds, and
// target_ok decides whether it also connects and is accepted, so false looks like traffic being
// filtered rather than an address that is missing.
LoopbackProbeSummary summary_with(bool target_ok) {
  LoopbackProbeSummary s;
  // The values are positional: host, bind, connect, accepted, latency, error. The IPv6 row fails
  // in both variants, which must not affect the verdict on the target.
  s.probes = {{"127.0.0.1", true, target_ok, target_ok, 3,
               target_ok ? std::nullopt : std::optional<std::string>("connection timed out")},
              {"::1", false, false, false, std::nullopt, "bind failed: Cannot assign requested address"}};
  // The IPv6 flag is left unset, and the serialized report below shows it as null, not false.
  s.target_loopback_ok = target_ok;
  s.loopback_ipv4_ok = target_ok;
  return s;
}

TEST(LoopbackClassification, PicksTheCauseAndTheAdvice) {
  const ManagedRwkvRuntimeProfile& profile = default_runtime_profile();
  // The lower-case "public" checks that the category is compared without regard to case, and the
  // quote in the alias that the hint escapes it.
  NetworkProfileInfo quoted_public{"Net", "Wi\"Fi", "public", std::nullopt, std::nullopt};
  NetworkProfileInfo aliasless_public{"Net", std::nullopt, "Public", std::nullopt, std::nullopt};
  NetworkProfileInfo private_row{"Home", "eth0", "Private", std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    bool target_ok;
    std::vector<NetworkProfileInfo> rows;
    std::optional<std::string> issue;
    std::size_t actions;
    std::optional<std::string> hint;
  };
  // Inside double quotes PowerShell escapes a quote with a backtick, so Wi"Fi becomes Wi`"Fi.
  const std::string hint = "Set-NetConnectionProfile -InterfaceAlias \"Wi`\"Fi\" -NetworkCategory Private";
  // The issue depends on both the probe and the rows, the hint on the rows alone, so a working
  // loopback on a public network still has one. The first public row decides: private rows before
  // it are skipped, but when it has no alias the hint is missing even though a later row has one,
  // and the actions drop from 4 to 3.
  const Case cases[] = {
      {"works on a public network", true, {quoted_public}, std::nullopt, 2, hint},
      {"works", true, {private_row}, std::nullopt, 2, std::nullopt},
      {"blocked on a public network",
       false,
       {private_row, quoted_public},
       "windows-public-network-loopback-filtering",
       4,
       hint},
      {"blocked, first public row without alias",
       false,
       {aliasless_public, quoted_public},
       "windows-public-network-loopback-filtering",
       3,
       std::nullopt},
      {"blocked, no public row", false, {private_row}, "windows-loopback-tcp-blocked", 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectivityDiagnosticsReport report =
        classify_loopback_issue(profile, summary_with(c.target_ok), c.rows, {}, platform::process_environment());
    EXPECT_EQ(report.suspected_issue, c.issue);
    EXPECT_EQ(report.recommended_actions.size(), c.actions);
    EXPECT_EQ(report.powershell_hint, c.hint);
  }
  const ConnectivityDiagnosticsReport blocked =
      classify_loopback_issue(profile, summary_with(false), {}, {}, platform::process_environment());
  EXPECT_EQ(
      blocked.message,
      "Windows 无法连接 127.0.0.1。这低于 HTTP 层，常见原因是防火墙、公用网络策略、安全软件或 WFP/TUN 网络过滤驱动。");
  const std::string text = serialize_connectivity_diagnostics(blocked);
  const json::Value round = parsed(text);
  // The checks below pin the start, a middle part and the end, because checkedAt changes with each
  // run. The count of keys catches a field added or lost between those parts.
  EXPECT_EQ(round.as_object().size(), 15u);
  EXPECT_TRUE(text.starts_with(R"({"platform":"linux-x86_64","checkedAt":")")) << text;
  EXPECT_NE(
      text.find(
          R"("targetProfileId":"linux-x64-llamacpp-vulkan","targetRuntimeLabel":"llama.cpp Vulkan","targetBindHost":"127.0.0.1","targetLoopbackOk":false,"loopbackIpv4Ok":false,"loopbackIpv6Ok":null,"probes":[{"host":"127.0.0.1","bindOk":true,"connectOk":false,"accepted":false,"latencyMs":3,"error":"connection timed out"},)"),
      std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(
      R"("networkProfiles":[],"firewallProfiles":[],"suspectedIssue":"windows-loopback-tcp-blocked","message":"Windows 无法连接 127.0.0.1。这低于 HTTP 层，常见原因是防火墙、公用网络策略、安全软件或 WFP/TUN 网络过滤驱动。","recommendedActions":["如果安装过腾讯电脑管家、Clash/TUN、公司安全软件或网络加速器，请先完全退出或卸载它们做一次诊断验证。","仍然失败时，用“安全模式带网络”测试同样的 127.0.0.1 连接；安全模式恢复则基本指向第三方驱动或服务。","如果安全模式也失败，再执行 sfc /scannow 和 DISM /Online /Cleanup-Image /RestoreHealth 修复 Windows 网络栈。"],"powershellHint":null})"))
      << text;
}

TEST(RepairScripts, QuoteOutsideInputAsLiterals) {
  // In a single-quoted PowerShell string the quote is the only special character and is written
  // twice, so Bob's 'net' becomes 'Bob''s ''net'''. The Stop preference makes the first failing
  // alias end the script instead of being passed over.
  EXPECT_EQ(build_loopback_repair_script({"Wi-Fi", "Bob's 'net'"}),
            "$ErrorActionPreference = 'Stop'; $aliases = @('Wi-Fi','Bob''s ''net'''); foreach ($alias in $aliases) { "
            "Set-NetConnectionProfile -InterfaceAlias $alias -NetworkCategory Private }");
  // Neither $(...) nor a closing quote can leave the literal.
  EXPECT_EQ(powershell_single_quoted("x'); Remove-Item C:\\ -Recurse; $('"), "'x''); Remove-Item C:\\ -Recurse; $('''");
  // The script path is quoted in the same way, so the folder o'k appears as o''k.
  EXPECT_EQ(
      build_elevated_repair_command("/tmp/o'k/velmora-loopback-repair-2026-12-16T010203Z.ps1"),
      "Start-Process -FilePath powershell -Verb RunAs -Wait -ArgumentList "
      "@('-NoProfile','-ExecutionPolicy','Bypass','-File','/tmp/o''k/velmora-loopback-repair-2026-12-16T010203Z.ps1')");
}

// The repair against canned PowerShell runs and a blocked loopback (which cannot be made here).
class Repair : public testing::LifecycleTest {
 protected:
  // The base setup comes first because root_ is needed here. TMPDIR points into the test's own
  // folder, so the temporary repair script lands where a test can check that it is gone.
  void SetUp() override {
    LifecycleTest::SetUp();
    std::filesystem::create_directories(root_ / "tmp");
    set_env("TMPDIR", (root_ / "tmp").string());
    env_.loopback_prober = [this](const ManagedRwkvRuntimeProfile&) {
      std::lock_guard lock(mutex_);
      // Each probe takes the next planned result and the last one repeats, so {false, true} means
      // blocked at first and working from then on. An empty plan means working.
      const bool ok = probes_ok_.empty() ? true : probes_ok_.front();
      if (probes_ok_.size() > 1) probes_ok_.erase(probes_ok_.begin());
      return summary_with(ok);
    };
    // Stands in for starting PowerShell. It records the arguments and the time limit, then chooses
    // the answer by how the last argument, the command, begins. What matches none of the three
    // known beginnings is the repair script run without elevation.
    env_.powershell_launcher = [this](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
      std::lock_guard lock(mutex_);
      calls_.push_back({argv, limit});
      const std::string& command = argv.back();
      if (command.starts_with("Get-NetConnectionProfile")) return ok_run(networks_);
      if (command.starts_with("Get-NetFirewallProfile")) return ok_run("");
      if (command.starts_with("Start-Process")) {
        // The script file exists while the elevated run waits for it.
        const std::string path = command.substr(command.find("'-File','") + 9);
        // The marker '-File',' is nine characters long, and the two cut from the end are the
        // closing quote and bracket. This works only for a path without a quote, since a quote
        // would be doubled in the command.
        script_seen_ = std::filesystem::exists(path.substr(0, path.size() - 2));
        return elevated_;
      }
      return plain_;
    };
  }
  static std::expected<process::CapturedRun, std::string> ok_run(std::string out) {
    process::CapturedRun run;
    run.status = process::ExitStatus{0, std::nullopt};
    run.out = std::move(out);
    return run;
  }
  // The spaces and the newline are added on purpose: the expected messages hold the bare text, so
  // they show that the error output is trimmed.
  static std::expected<process::CapturedRun, std::string> failed_run(std::string err) {
    process::CapturedRun run;
    run.status = process::ExitStatus{1, std::nullopt};
    run.err = "  " + std::move(err) + "\n";
    return run;
  }
  // A timeout is a returned run with its flag set, not an unexpected value, so the caller has to
  // test the flag before it looks at the exit status.
  static std::expected<process::CapturedRun, std::string> timed_out() {
    process::CapturedRun run;
    run.timed_out = true;
    return run;
  }

  RuntimeEnvironment env_;
  // Guards the plan and the records, since the callbacks may be called from different threads.
  std::mutex mutex_;
  // Results for the coming probes, in order; a repair that gets as far as changing something uses
  // one before and one after.
  std::vector<bool> probes_ok_;
  std::string networks_;
  // The outcome of the repair without elevation. An unexpected value here stands for a launcher
  // that could not be started at all, a run with status 1 for a script that failed.
  std::expected<process::CapturedRun, std::string> plain_ = ok_run("");
  std::expected<process::CapturedRun, std::string> elevated_ = ok_run("");
  // Commands with their time limits in the order they were started; the tests rely on the two
  // queries of the first diagnosis being at 0 and 1.
  std::vector<std::pair<std::vector<std::string>, std::chrono::milliseconds>> calls_;
  bool script_seen_ = false;
};

TEST_F(Repair, WorkingLoopbackNeedsNoRepair) {
  probes_ok_ = {true};
  auto result = repair_managed_rwkv_connectivity(env_, std::nullopt, platform::process_environment());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_FALSE(result->changed);
  EXPECT_EQ(result->message, "本机连接已经恢复，无需修复。");
  EXPECT_EQ(calls_.size(), 2u) << "only the two queries of the diagnosis";
}

TEST_F(Repair, WithoutAPublicNetworkThereIsNothingToRepair) {
  probes_ok_ = {false};
  // One row has an alias but is private, the other is public but has no alias. A repair needs both
  // in one row, because the script names the adapter to change.
  networks_ = R"([{"InterfaceAlias":"eth0","NetworkCategory":1},{"NetworkCategory":0}])";
  auto result = repair_managed_rwkv_connectivity(env_, std::nullopt, platform::process_environment());
  EXPECT_FALSE(result->ok);
  EXPECT_FALSE(result->elevated);
  EXPECT_EQ(result->message, "没有找到可自动修复的公用网络。请先完全退出安全软件或使用安全模式带网络测试。");
}

TEST_F(Repair, APlainRunThatWorksIsNotElevated) {
  probes_ok_ = {false, true};
  // A single object instead of a list, which is how PowerShell's JSON conversion writes one
  // result.
  networks_ = R"({"InterfaceAlias":"Wi-Fi","NetworkCategory":0})";
  auto result = repair_managed_rwkv_connectivity(env_, std::nullopt, platform::process_environment());
  EXPECT_TRUE(result->ok);
  EXPECT_TRUE(result->changed);
  EXPECT_FALSE(result->elevated);
  EXPECT_EQ(result->message, "已修复本机连接。Velmora 可以重新启动本地翻译引擎。");
  // Two queries, the repair script, then two more queries for the diagnosis that checks its
  // effect. An elevated run would have made it six.
  ASSERT_EQ(calls_.size(), 5u);
  EXPECT_EQ(calls_[2].first, powershell_argv(build_loopback_repair_script({"Wi-Fi"})));
  EXPECT_EQ(calls_[2].second, std::chrono::milliseconds(8000));
}

TEST_F(Repair, BothRunsFailingAreReportedWithBothErrors) {
  probes_ok_ = {false, false};
  networks_ = R"([{"InterfaceAlias":"Wi-Fi","NetworkCategory":"Public"}])";
  plain_ = failed_run("Access is denied.");
  elevated_ = timed_out();
  auto result = repair_managed_rwkv_connectivity(env_, std::nullopt, platform::process_environment());
  EXPECT_FALSE(result->ok);
  EXPECT_FALSE(result->changed);
  EXPECT_TRUE(result->elevated);
  // Both reasons are kept, first the trimmed error output of the plain run, then the timeout of
  // the elevated one.
  EXPECT_EQ(result->message,
            "Velmora 没能自动修复本机连接。Access is denied.; elevated repair failed: PowerShell 操作超时。");
  EXPECT_TRUE(script_seen_);
  // Index 3 is the elevated run, after two queries and the plain attempt. It gets 90 seconds
  // instead of 8, as RunAs asks the user for consent and -Wait holds the command until the script
  // ends.
  EXPECT_EQ(calls_[3].second, std::chrono::milliseconds(90000));
  // The temporary script is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));
}

TEST_F(Repair, AnElevatedRunThatWorksButLoopbackStaysBlocked) {
  probes_ok_ = {false, false};
  networks_ = R"([{"InterfaceAlias":"Wi-Fi","NetworkCategory":"Public"}])";
  // The plain run does not even start. That leads to the elevated attempt just as a failed script
  // does, and elevated_ is left at its default success.
  plain_ = std::unexpected(std::string("No such file or directory"));
  auto result = repair_managed_rwkv_connectivity(env_, std::nullopt, platform::process_environment());
  // changed and ok are separate: the settings were altered, but the second probe still finds the
  // loopback blocked.
  EXPECT_TRUE(result->changed);
  EXPECT_TRUE(result->elevated);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->message,
            "已尝试修复网络设置，但本机连接仍被 Windows 拦截。请完全退出安全软件或使用安全模式带网络测试。");
}

TEST_F(Repair, ThisPlatformsOwnPowerShellIsMissing) {
  env_.powershell_launcher = nullptr;
  // This variant gives only an empty result; the one with a timeout below keeps the reason as
  // text.
  EXPECT_EQ(run_powershell(env_, kNetworkProfileQuery), std::nullopt);
  auto run = run_powershell_with_timeout(env_, "Get-Date", std::chrono::milliseconds(8000));
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().starts_with("无法启动 PowerShell: ")) << run.error();
  probes_ok_ = {false};
  auto report = diagnose_managed_rwkv_connectivity(env_, std::nullopt, platform::process_environment());
  ASSERT_TRUE(report);
  // A query that fails leaves its list empty and does not fail the diagnosis. With no public row
  // to blame, the verdict is the general one about blocked TCP.
  EXPECT_TRUE(report->network_profiles.empty());
  EXPECT_EQ(report->suspected_issue, "windows-loopback-tcp-blocked");
}

}  // namespace
}  // namespace velmora::managed_rwkv
