// Downloads against the download-host stand-in: source ranking by HEAD, and one source into the
// .part file with resume, size checks, stalls, redirects, a proxy and cancel.
#include <gtest/gtest.h>

#include <thread>

#include "install_fixture.h"
#include "managed_rwkv/download_sources.h"
#include "managed_rwkv/model_download.h"
#include "shared/wait_for.h"

namespace velmora::managed_rwkv {
namespace {

using peers::DownloadFileScript;
using peers::HeadLength;
using test::InstallTest;
using Kind = MirrorOutcome::Kind;
namespace fs = std::filesystem;

TEST_F(InstallTest, RankingPutsSourcesThatAnsweredWellFirstInCatalogueOrder) {
  const std::string body(1000, 'm');
  for (const char* name : {"ok", "ok2", "bad-length", "no-length", "too-large", "missing-head"})
    server_->add_file(name, body);
  server_->script("bad-length", DownloadFileScript{.head_length = HeadLength::OneMore});
  server_->script("no-length", DownloadFileScript{.head_length = HeadLength::Missing});
  server_->script("too-large", DownloadFileScript{.head_length = HeadLength::Overflowing});
  server_->script("missing-head", DownloadFileScript{.head_status = 405});
  const std::string a = server_->url("absent"), b = server_->url("ok"), c = server_->url("bad-length");
  const std::string d = server_->url("no-length"), e = server_->url("too-large"), f = server_->url("missing-head");
  const std::string closed = "http://127.0.0.1:1/files/x";
  struct Case {
    std::string name;
    std::vector<std::string> sources;
    std::optional<std::string> proxy;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"only B answers well", {a, b, c}, std::nullopt, {b, a, c}},
      {"a length that is missing or does not fit still counts", {f, d, e}, std::nullopt, {d, e, f}},
      {"none answers: catalogue order", {closed, a, f}, std::nullopt, {closed, a, f}},
      {"an unusable proxy makes none reachable", {b, a}, "socks5://nowhere", {b, a}},
      {"a proxy that serves the files", {a, b}, server_->base_url(), {b, a}},
      {"no sources", {}, std::nullopt, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rank_download_mirrors(quick_timeouts(), 1000, k.sources, k.proxy), k.expected);
  }
}

class OneSourceTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    part_ = root_ / "model.part";
    install_registry().store(initial_managed_rwkv_install_progress());
  }
  ModelDownloadContext context(std::uint64_t expected, std::optional<std::string> proxy = std::nullopt) {
    ModelDownloadContext ctx;
    ctx.part_path = part_;
    ctx.expected_size = expected;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    ctx.proxy = std::move(proxy);
    ctx.timeouts = quick_timeouts();
    ctx.app = shell_.get();
    ctx.registry = &install_registry();
    return ctx;
  }
  fs::path part_;
};

TEST_F(OneSourceTest, EachSourceFailureEndsWithItsOutcomeAndText) {
  const std::string body = peers::generated_bytes(0, 300'000);
  const std::uint64_t n = body.size();
  struct Case {
    std::string name;
    DownloadFileScript script;
    Kind kind;
    std::string error;  // a prefix of the error text
  };
  const Case cases[] = {
      {"whole file", {}, Kind::Succeeded, ""},
      {"HEAD not found", {.head_status = 404}, Kind::NextSource, "HEAD 返回 HTTP 404"},
      {"HEAD one byte more",
       {.head_length = HeadLength::OneMore},
       Kind::NextSource,
       "镜像 Content-Length 与预期不符（预期 300000，实际 300001）"},
      {"HEAD length that does not fit still downloads", {.head_length = HeadLength::Overflowing}, Kind::Succeeded, ""},
      {"GET refused", {.status = 500, .head_status = 200}, Kind::NextSource, "GET 返回 HTTP 500"},
      {"body cut short of its length", {.cut_after = 100'000}, Kind::NextSource, "流读取失败: "},
      {"body without a length ends early",
       {.cut_after = 100'000, .omit_get_length = true},
       Kind::NextSource,
       "下载完成但字节数不符（预期 300000，实际 100000）"},
      {"body stalls", {.stall_after = 50'000}, Kind::NextSource, "流读取失败: no data received for 1 s"},
      {"more bytes than expected",
       {.head_length = HeadLength::Missing, .extra_bytes = 10},
       Kind::NextSource,
       "下载字节数超过预期（预期 300000，实际至少 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(part_);
    server_->add_file("m", body);
    server_->script("m", c.script);
    auto ctx = context(n);
    const MirrorOutcome out = download_model_from_mirror(ctx, server_->url("m"));
    EXPECT_EQ(out.kind, c.kind) << out.error;
    EXPECT_TRUE(out.error.starts_with(c.error)) << out.error;
    if (c.kind == Kind::Succeeded) {
      EXPECT_TRUE(test::read_file(part_) == body);
      EXPECT_EQ(sha256::to_hex(ctx.hasher.finish()), sha256::hex_digest(body));
    }
    // The invariant the install relies on: the counter is the .part file's length.
    std::error_code ec;
    if (fs::exists(part_)) { EXPECT_EQ(ctx.byte_counter, fs::file_size(part_, ec)); }
  }
}

TEST_F(OneSourceTest, FollowsTenRedirectsButNotEleven) {
  server_->add_file("m", "model bytes");
  auto ten = context(11);
  EXPECT_EQ(download_model_from_mirror(ten, server_->redirect_url("m", 10)).kind, Kind::Succeeded);
  fs::remove(part_);
  auto eleven = context(11);
  const MirrorOutcome out = download_model_from_mirror(eleven, server_->redirect_url("m", 11));
  EXPECT_EQ(out.kind, Kind::NextSource);
  EXPECT_TRUE(out.error.starts_with("HEAD 请求失败: ")) << out.error;
}

TEST_F(OneSourceTest, ResumesWithARangeOrRestartsWhenTheSourceIgnoresIt) {
  const std::string body = peers::generated_bytes(0, 200'000);
  server_->add_file("m", body);
  for (bool honor : {true, false}) {
    SCOPED_TRACE(honor ? "206 appends" : "200 restarts");
    server_->script("m", DownloadFileScript{.honor_range = honor});
    test::write_file(part_, body.substr(0, 120'000));
    auto ctx = context(body.size());
    ctx.hasher.update(body.substr(0, 120'000));
    ctx.byte_counter = 120'000;
    const std::uint64_t sent_before = server_->body_bytes_sent("m");
    ASSERT_EQ(download_model_from_mirror(ctx, server_->url("m")).kind, Kind::Succeeded);
    EXPECT_TRUE(test::read_file(part_) == body);
    EXPECT_EQ(sha256::to_hex(ctx.hasher.finish()), sha256::hex_digest(body));
    EXPECT_EQ(server_->body_bytes_sent("m") - sent_before, honor ? 80'000u : 200'000u);
    const auto requests = server_->requests();
    EXPECT_EQ(requests.back().range, "bytes=120000-");
    if (!honor) {
      bool restarted = false;
      for (const json::Value& e : events())
        restarted |= e.find("message")->as_string() == "镜像未支持 Range，重新从头下载…";
      EXPECT_TRUE(restarted);
    }
  }
  // A .part file already at its full size asks for no range; a 200 rewrites it.
  server_->script("m", {});
  test::write_file(part_, body);
  auto full = context(body.size());
  full.hasher.update(body);
  full.byte_counter = body.size();
  ASSERT_EQ(download_model_from_mirror(full, server_->url("m")).kind, Kind::Succeeded);
  EXPECT_FALSE(server_->requests().back().range.has_value());
  EXPECT_TRUE(test::read_file(part_) == body);
}

TEST_F(OneSourceTest, GoesThroughTheUsersProxyAndNeverShowsItsPassword) {
  server_->add_file("m", "through the proxy");
  const std::string proxy = "http://user:secret@127.0.0.1:" + std::to_string(std::stoi(server_->base_url().substr(17)));
  auto ctx = context(17, proxy);
  const MirrorOutcome out = download_model_from_mirror(ctx, "http://origin.invalid/files/m");
  ASSERT_EQ(out.kind, Kind::Succeeded) << out.error;
  for (const auto& r : server_->requests()) {
    EXPECT_TRUE(r.proxied);
    EXPECT_TRUE(r.proxy_authorization);
  }
  // An unusable proxy: fatal, and the text shows it without its credentials.
  auto bad = context(17, "socks9://user:secret@host:1");
  const MirrorOutcome refused = download_model_from_mirror(bad, server_->url("m"));
  EXPECT_EQ(refused.kind, Kind::Fatal);
  EXPECT_TRUE(refused.error.starts_with("代理 URL 无效（socks9://host:1）: ")) << refused.error;
  EXPECT_EQ(refused.error.find("secret"), std::string::npos);
  EXPECT_EQ(http::redact_url_credentials("http://u:p@h:8080/x@y"), "http://h:8080/x@y");
}

TEST_F(OneSourceTest, NoPartOfAProxyPasswordReachesAMessageOrTheLog) {
  server_->add_file("m", "through the proxy");
  const std::string host = "127.0.0.1:" + std::to_string(std::stoi(server_->base_url().substr(17)));
  struct Case {
    std::string password;
    bool usable;  // as curl reads it; the others are refused before any request
  };
  const Case cases[] = {
      {"Zq1:Xw9", true},  {"Zq1%40Xw9", true}, {"Zq1%zzXw9", true}, {"Zq1/Xw9", false},
      {"Zq1?Xw9", false}, {"Zq1#Xw9", false},  {"Zq1@Xw9", false},  {"Zq1@Xw9/Yk7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    auto ctx = context(17, "http://user:" + c.password + "@" + host);
    const std::size_t requests_before = server_->requests().size();
    ::testing::internal::CaptureStderr();
    const MirrorOutcome out = download_model_from_mirror(ctx, "http://origin.invalid/files/m");
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.usable) {
      EXPECT_EQ(out.kind, Kind::Succeeded) << out.error;
      EXPECT_NE(log.find("[rwkv-install] mirror via proxy: http://" + host), std::string::npos) << log;
    } else {
      EXPECT_EQ(out.kind, Kind::Fatal);
      EXPECT_TRUE(out.error.starts_with("代理 URL 无效（http://" + host + "）: ")) << out.error;
      EXPECT_EQ(server_->requests().size(), requests_before);
    }
    for (const char* part : {"Zq1", "Xw9", "Yk7"}) {
      EXPECT_EQ(out.error.find(part), std::string::npos) << out.error;
      EXPECT_EQ(log.find(part), std::string::npos) << log;
    }
  }
}

TEST_F(OneSourceTest, ACancelDuringTheBodyStopsBeforeTheNextChunkAndKeepsWhatWasCounted) {
  server_->add_generated_file("slow", 2'000'000);
  server_->script("slow", DownloadFileScript{.bytes_per_second = 400'000});
  auto ctx = context(2'000'000);
  std::thread canceller([&] {
    // Well inside the body, which takes five seconds.
    EXPECT_TRUE(velmora::test::wait_until([&] { return server_->body_bytes_sent("slow") >= 200'000; },
                                          std::chrono::seconds(30), "a part of the body"));
    ctx.cancel->store(true);
  });
  const MirrorOutcome out = download_model_from_mirror(ctx, server_->url("slow"));
  canceller.join();
  EXPECT_EQ(out.kind, Kind::Cancelled);
  EXPECT_GT(ctx.byte_counter, 0u);
  EXPECT_LT(ctx.byte_counter, 2'000'000u);
  EXPECT_EQ(fs::file_size(part_), ctx.byte_counter);
}

TEST_F(OneSourceTest, ProgressTicksAreSpacedAndCarryPercentAndSpeed) {
  EXPECT_EQ(download_tick_message(50, 100, 1'572'864), "下载中 50% (1.5 MB/s)");
  EXPECT_EQ(download_tick_message(50, 0, 0), "下载中 0% (0.0 MB/s)");
  server_->add_generated_file("slow", 1'000'000);
  server_->script("slow", DownloadFileScript{.bytes_per_second = 1'000'000});
  auto ctx = context(1'000'000);
  ASSERT_EQ(download_model_from_mirror(ctx, server_->url("slow")).kind, Kind::Succeeded);
  // About one second of body in pieces every 50 ms: at most one tick per 100 ms.
  const std::size_t ticks = events().size();
  EXPECT_GE(ticks, 3u);
  EXPECT_LE(ticks, 11u);
}

}  // namespace
}  // namespace velmora::managed_rwkv
