// The pieces of the install pipeline that do not depend on what is installed: the loop over the
// sources (where it stops, what a cancel does) and the wording of faults through a table.
#include "platform/install_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velmora::install_io {
namespace {

using Kind = SourceOutcome::Kind;

TEST(InstallPipeline, TheSourceLoopStopsWhereTheOutcomeSays) {
  struct Case {
    std::string name;
    std::vector<SourceOutcome> outcomes;  // one per source, in order
    int cancel_after = -1;                // the flag is set during this attempt
    std::optional<std::size_t> delivered;
    Kind end = Kind::Delivered;
    std::string error;
    std::string trace;  // b<i> for each begin, f<i> for each failed
  };
  const Case cases[] = {
      {"the second delivers", {{Kind::NextSource, "e0"}, {}}, -1, 1, Kind::Delivered, "", "b0 f0 b1"},
      {"every source fails: the last error",
       {{Kind::NextSource, "e0"}, {Kind::NextSource, "e1"}},
       -1,
       {},
       Kind::NextSource,
       "e1",
       "b0 f0 b1 f1"},
      {"a stop ends at once", {{Kind::Stop, "fatal"}, {}}, -1, {}, Kind::Stop, "fatal", "b0"},
      {"a cancel during a failed attempt keeps its error",
       {{Kind::NextSource, "e0"}, {}},
       0,
       {},
       Kind::Cancelled,
       "e0",
       "b0 f0"},
      {"a cancel outcome ends at once", {{Kind::Cancelled, ""}, {}}, -1, {}, Kind::Cancelled, "", "b0"},
      {"no sources", {}, -1, {}, Kind::NextSource, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sources(c.outcomes.size(), "s");
    std::atomic<bool> cancel{false};
    std::string trace;
    SourceSteps steps;
    steps.cancel = &cancel;
    steps.begin = [&](std::size_t i, const std::string&) { trace += (trace.empty() ? "b" : " b") + std::to_string(i); };
    steps.attempt = [&](std::size_t i, const std::string&) {
      if (static_cast<int>(i) == c.cancel_after) cancel = true;
      return c.outcomes[i];
    };
    steps.failed = [&](std::size_t i, const std::string&, const std::string&) { trace += " f" + std::to_string(i); };
    auto got = fetch_from_sources(sources, steps);
    EXPECT_EQ(trace, c.trace);
    if (c.delivered) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.delivered);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.end);
    EXPECT_EQ(got.error().error, c.error);
  }

  // A flag set before the first source: nothing is tried.
  std::atomic<bool> set{true};
  bool tried = false;
  SourceSteps steps;
  steps.cancel = &set;
  steps.attempt = [&](std::size_t, const std::string&) {
    tried = true;
    return SourceOutcome{};
  };
  auto got = fetch_from_sources({"s"}, steps);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::Cancelled);
  EXPECT_FALSE(tried);
}

// Stages that write down that they ran; `stop` ends the run there, with an error or complete.
class TracedPipeline : public InstallPipeline<std::string> {
 public:
  std::string stop;
  bool stop_complete = false;
  std::string trace;
  Step run() { return run_stages(); }

 private:
  Step stage(const std::string& name) {
    trace += (trace.empty() ? "" : " ") + name;
    if (name != stop) return Flow::Continue;
    if (stop_complete) return Flow::Complete;
    return std::unexpected(name + " failed");
  }
  Step sources() override { return stage("sources"); }
  Step fetch() override { return stage("fetch"); }
  Step verify() override { return stage("verify"); }
  Step unpack() override { return stage("unpack"); }
  Step record() override { return stage("record"); }
};

TEST(InstallPipeline, StagesRunInTheirOneOrderUntilOneEndsTheRun) {
  TracedPipeline all;
  ASSERT_TRUE(all.run().has_value());
  EXPECT_EQ(all.trace, "sources fetch verify unpack record");  // place left to its default

  TracedPipeline failing;
  failing.stop = "verify";
  auto failed = failing.run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "verify failed");
  EXPECT_EQ(failing.trace, "sources fetch verify");

  TracedPipeline kept;
  kept.stop = "sources";
  kept.stop_complete = true;
  auto complete = kept.run();
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(kept.trace, "sources");
}

TEST(InstallPipeline, FaultsAreWordedByTheInstallersTable) {
  constexpr DownloadWords kWords{.client = {"proxy {proxy}: {cause}", "client: {cause}"},
                                 .transfer = {"request: {cause}", "status {status} / {reason}", "body: {cause}", ""},
                                 .file = {"{cause}", "open: {cause}", "write: {cause}", "close: {cause}"},
                                 .over_limit = "over ({bytes} > {limit})"};
  const auto stream = [](http::StreamGetError::Stage stage, std::string message, std::uint16_t status = 0) {
    DownloadFault f;
    f.stream = {stage, std::move(message), status, false};
    return f;
  };
  using Stage = http::StreamGetError::Stage;
  const std::string url = "https://user:secret@host/pack.zip";
  EXPECT_EQ(download_fault_text(stream(Stage::Status, "", 404), kWords, {}), "status 404 / 404 Not Found");
  EXPECT_EQ(download_fault_text(stream(Stage::Client, "bad"), kWords, {.proxy = "http://p:1"}),
            "proxy http://p:1: bad");
  EXPECT_EQ(download_fault_text(stream(Stage::Client, "bad"), kWords, {}), "client: bad");
  // The address's credentials never reach the message.
  EXPECT_EQ(download_fault_text(stream(Stage::Request, "cannot reach " + url), kWords, {.source = url}),
            "request: cannot reach https://host/pack.zip");
  DownloadFault over;
  over.kind = DownloadFault::Kind::OverLimit;
  over.bytes = 11;
  EXPECT_EQ(download_fault_text(over, kWords, {.limit = 10}), "over (11 > 10)");

  constexpr CopyWords kCopy = CopyWords::all("copy: {cause}");
  CopyFault missing;
  missing.kind = CopyFault::Kind::CheckSource;
  EXPECT_EQ(copy_fault_text(missing, kCopy, 0), "copy: not a regular file");

  EXPECT_EQ(fill("{a} and {b} and {unknown}", {{"a", "1"}, {"b", "{a}"}}), "1 and {a} and {unknown}");
}

}  // namespace
}  // namespace velmora::install_io
