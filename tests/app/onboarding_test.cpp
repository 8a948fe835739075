/*
 * Checks how the onboarding decision follows from a JSON state file and from what lies in a
 * temporary application folder, and how completing or reopening onboarding affects windows, files
 * and events. Tests lay out files through the fixture's helpers, call the real functions with a
 * fake app, and then read the returned decision, the fake's windows and event list, or the file
 * itself. The decision is worked out afresh on each call, so a test can rewrite the files and ask
 * again. The last test covers the parsing of the completion request alone.
 */
#include "app/onboarding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fake_app.h"
#include "managed_pdf2zh/install_record_fixture.h"

namespace velmora::app {
namespace {
namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;

// Together with the pack size below this gives the first-run total, 501498208 + 475205783 =
// 976703991 bytes, which the first test also spells out in its JSON text.
constexpr std::uint64_t kModel = 501498208;
constexpr std::uint64_t kEnginePack = 475205783;  // the Linux pack; the Linux runtime pack size is unknown (0)

// Returns the bytes unchanged. A file that cannot be opened reads as empty text instead of raising
// an error, so a missing file shows up as a mismatch in the caller's comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parent folders first, because an output stream does not, then replaces any
// former content. The temporary stream is closed at the end of its statement, so the text has
// reached the file before the code under test looks.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class Onboarding : public ::testing::Test {
 protected:
  fs::path state_file() const { return app.local_ / "onboarding.json"; }
  // The decision looks for this exact folder and file name, so the path must change together with
  // the one the application uses; otherwise install_model() would put the file where nobody looks.
  fs::path model_file() const {
    return app.local_ /
           "managed-rwkv/models/rwkv7-g1d-0.4b-translate-gguf-q8/RWKV_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf";
  }
  // Five bytes are enough to count as an installed model: the decision does not compare the file
  // with the size it reports.
  void install_model() { write(model_file(), "model"); }
  void install_runtime() {
    write(app.local_ / "managed-rwkv/runtimes/llama-cpp-vulkan-b9775-linux-x64/llama-server", "bin");
  }
  // Lays out what makes the decision count the engine pack as installed. The binaries, model and
  // fonts are placeholders with dummy content, while manifest.json needs a well-formed record and
  // takes it from the shared fixture.
  void install_pack() {
    fs::path pack = app.local_ / "pdf2zh-sidecar/pack/linux-x64";
    write(pack / "bin/pdf2zh", "entry");
    write(pack / "models/doclayout_yolo_docstructbench_imgsz1024.onnx", "model");
    for (const char* f : {"SourceHanSansCN-Regular.ttf", "SourceHanSansCN-Bold.ttf", "GoNotoKurrent-Regular.ttf"}) {
      write(pack / "assets/babeldoc/fonts" / f, "font");
    }
    write(pack / "manifest.json", managed_pdf2zh::testing_support::valid_custom_install_record());
  }

  // Must stay declared before `app`: members are built in this order and `app` is given the
  // folder's path. Destruction runs in reverse, so the folder outlasts the app.
  TempDir dir;
  FakeApp app{dir.path()};
};

TEST_F(Onboarding, FirstRunNeedsOnboardingAndCountsEveryDownload) {
  auto d = compute_onboarding_decision(app);
  EXPECT_EQ(d.state, OnboardingState{});
  EXPECT_TRUE(d.needs_onboarding);
  EXPECT_FALSE(d.is_returning_user);
  EXPECT_FALSE(d.model_installed);
  EXPECT_EQ(d.model_size_bytes, kModel);
  EXPECT_EQ(d.local_install_size_bytes, kModel + kEnginePack);
  // Pins the wire form as well as the values: camelCase keys, their order, and an absent
  // completedAt written as null instead of being left out.
  EXPECT_EQ(
      json::write_text(d, json::Style::Compact),
      "{\"state\":{\"completed\":false,\"completedAt\":null,\"skippedLocalInstall\":false},\"modelInstalled\":false,"
      "\"needsOnboarding\":true,\"modelSizeBytes\":501498208,\"localInstallSizeBytes\":976703991,"
      "\"isReturningUser\":false}");
}

// An unusable file must behave exactly like a missing one. The accepted cases show that
// completedAt may be absent, that its text need not be a real time ("t" passes), and that the
// array form holds completed, completedAt and skippedLocalInstall in that order, with exactly
// three elements.
TEST_F(Onboarding, StateFileFormsThatAreUsableOrFallBackToTheDefault) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<OnboardingState> state;  // none: the default
  } cases[] = {
      {"no completedAt", R"({"completed": true, "skippedLocalInstall": false})",
       OnboardingState{true, std::nullopt, false}},
      {"extra keys", R"({"x": 1, "completed": true, "completedAt": "t", "skippedLocalInstall": true})",
       OnboardingState{true, "t", true}},
      {"array form", R"([true, "2026-12-14T09:05:03Z", true])", OnboardingState{true, "2026-12-14T09:05:03Z", true}},
      {"trailing white space", "{\"completed\": true, \"skippedLocalInstall\": true}\n \n",
       OnboardingState{true, std::nullopt, true}},
      {"missing skippedLocalInstall", R"({"completed": true})", std::nullopt},
      {"completed as a string", R"({"completed": "true", "skippedLocalInstall": true})", std::nullopt},
      {"text after the brace", R"({"completed": true, "skippedLocalInstall": true} x)", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"completed\": true, \"skippedLocalInstall\": true}", std::nullopt},
      {"repeated key", R"({"completed": true, "completed": true, "skippedLocalInstall": true})", std::nullopt},
      {"completedAt a number", R"({"completed": true, "completedAt": 5, "skippedLocalInstall": true})", std::nullopt},
      {"two-element array", R"([true, null])", std::nullopt},
      {"four-element array", R"([true, null, true, 1])", std::nullopt},
      {"not JSON", "completed", std::nullopt},
      // A completedAt of bytes that are not UTF-8 was echoed raw to the front end.
      {"not UTF-8", "{\"completed\": true, \"completedAt\": \"\xff\xfe\", \"skippedLocalInstall\": true}",
       std::nullopt},
      {"not UTF-8 outside a string", "{\"completed\": true, \"skippedLocalInstall\": true}\xc3", std::nullopt},
  };
  // The cases share one path. Each write replaces the text of the case before, so no case depends
  // on its place in the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(state_file(), c.text);
    auto d = compute_onboarding_decision(app);
    EXPECT_EQ(d.state, c.state.value_or(OnboardingState{}));
    EXPECT_EQ(read(state_file()), c.text) << "an unusable file is left untouched";
  }
}

// Walks one folder through successive states, so the order of steps matters: later expectations
// build on the files installed earlier. Completion alone does not end onboarding; either the local
// install was skipped or its parts must be present.
TEST_F(Onboarding, DecisionFollowsStateAndWhatIsOnDisk) {
  write(state_file(), R"({"completed": true, "skippedLocalInstall": true})");
  auto skipped = compute_onboarding_decision(app);
  EXPECT_FALSE(skipped.needs_onboarding);
  EXPECT_FALSE(skipped.model_installed);

  // Completed but not skipped, with nothing installed: the user is known and still has to be led
  // through onboarding again.
  write(state_file(), R"({"completed": true, "skippedLocalInstall": false})");
  auto returning = compute_onboarding_decision(app);
  EXPECT_TRUE(returning.needs_onboarding);
  EXPECT_TRUE(returning.is_returning_user);

  fs::create_directories(model_file());  // a folder named like the model does not count
  EXPECT_FALSE(compute_onboarding_decision(app).model_installed);
  // The folder has to go before install_model() runs, since a file cannot be written over a folder
  // of the same name.
  fs::remove(model_file());

  install_pack();
  // The pack's bytes drop out of the total and the model's remain. The runtime is missing too, but
  // its unknown size adds 0.
  EXPECT_EQ(compute_onboarding_decision(app).local_install_size_bytes, kModel);
  install_model();
  install_runtime();
  auto everything = compute_onboarding_decision(app);
  EXPECT_TRUE(everything.model_installed);
  EXPECT_FALSE(everything.needs_onboarding);
  EXPECT_EQ(everything.local_install_size_bytes, 0u);

  // With every part installed there is nothing left to download, yet an uncompleted state still
  // asks for onboarding, even with skippedLocalInstall set.
  write(state_file(), R"({"completed": false, "skippedLocalInstall": true})");
  auto not_completed = compute_onboarding_decision(app);
  EXPECT_TRUE(not_completed.needs_onboarding);
  EXPECT_EQ(not_completed.local_install_size_bytes, 0u);
}

// Without a local folder the decision falls back to a first run and does not fail. The model size
// stays known because it does not depend on the disk, while the install total becomes 0 instead of
// 976703991. Writing the state has no such fallback and returns the error.
TEST_F(Onboarding, UnresolvableLocalFolderGivesAFirstRunWithoutSizes) {
  app.local_error = "no home";
  auto d = compute_onboarding_decision(app);
  EXPECT_FALSE(d.model_installed);
  EXPECT_TRUE(d.needs_onboarding);
  EXPECT_EQ(d.local_install_size_bytes, 0u);
  EXPECT_EQ(d.model_size_bytes, kModel);
  auto written = write_onboarding_state(app, OnboardingState{true, "t", true});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "无法解析 app 数据目录: no home");
}

TEST_F(Onboarding, CompletingWritesTheStateShowsMainAndEmitsOnce) {
  // The 999 milliseconds show that the time is cut to whole seconds, not rounded: the file must
  // say 09:05:03, not 09:05:04.
  app.env.clock_reads(std::uint64_t{1797239103} * 1000 + 999);  // 2026-12-14T09:05:03.999Z
  ASSERT_TRUE(app.show_window("onboarding"));
  auto r = complete_onboarding_and_open_main(app, {.skipped_local_install = true});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      read(state_file()),
      "{\n  \"completed\": true,\n  \"completedAt\": \"2026-12-14T09:05:03Z\",\n  \"skippedLocalInstall\": true\n}");
  EXPECT_TRUE(app.window("main").visible);
  EXPECT_TRUE(app.window("main").focused);
  EXPECT_FALSE(app.window("onboarding").visible);
  ASSERT_EQ(app.events.size(), 1u);
  // The payload is JSON text, so an event without data carries the four letters null.
  EXPECT_EQ(app.events[0], std::make_pair(std::string("velmora-onboarding-completed"), std::string("null")));
  auto d = json::read_text<OnboardingDecision>(r->json_text());
  ASSERT_TRUE(d);
  // Nothing is installed here; the skip flag just written is what makes onboarding unnecessary in
  // the returned decision.
  EXPECT_FALSE(d->needs_onboarding);
  EXPECT_TRUE(d->is_returning_user);
  // No temporary sibling is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(app.local_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Fixes the order of steps: the state is written first, then main is shown, and only after that
// does onboarding close and the event go out. A failure to show main therefore leaves the user
// with the onboarding window and a saved choice.
TEST_F(Onboarding, CompletingKeepsTheWrittenStateWhenMainCannotBeShown) {
  ASSERT_TRUE(app.show_window("onboarding"));
  app.fail_show("main", "display gone");
  auto r = complete_onboarding_and_open_main(app, {.skipped_local_install = false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法显示主窗口: display gone");
  EXPECT_TRUE(fs::exists(state_file()));
  EXPECT_TRUE(app.window("onboarding").visible);
  EXPECT_TRUE(app.events.empty());

  // A window that does not exist gives a different message from one that exists but cannot be
  // shown.
  app.remove_window("main");
  auto missing = complete_onboarding_and_open_main(app, {.skipped_local_install = false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "主窗口未声明 (期望 label = 'main')。");
}

TEST_F(Onboarding, CompletingFailsWhenAFileIsInTheWayOfTheFolder) {
  fs::create_directories(app.local_.parent_path());
  write(app.local_, "a file where the folder should be");
  auto r = complete_onboarding_and_open_main(app, {.skipped_local_install = true});
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the reason after it comes from the system.
  EXPECT_TRUE(r.error().message.starts_with("无法创建 app 数据目录: ")) << r.error();
  EXPECT_FALSE(app.window("main").visible);
}

TEST_F(Onboarding, WriteFailureLeavesTheOldStateInPlace) {
  write(state_file(), R"({"completed": true, "skippedLocalInstall": true})");
  // A folder where the temporary sibling's rename target is makes the replacement fail.
  fs::remove(state_file());
  fs::create_directories(state_file() / "child");
  auto r = write_onboarding_state(app, OnboardingState{true, "t", false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法写入 onboarding state: ")) << r.error();
  // The inner folder surviving proves that the failed replacement did not clear the target
  // beforehand.
  EXPECT_TRUE(fs::is_directory(state_file() / "child"));
}

TEST_F(Onboarding, ReopeningShowsOnboardingAndLeavesMainAlone) {
  ASSERT_TRUE(app.show_window("main"));
  auto r = reopen_onboarding_window(app);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json_text(), "null");
  EXPECT_TRUE(app.window("main").visible);
  EXPECT_TRUE(app.window("onboarding").visible);
  EXPECT_TRUE(app.window("onboarding").focused);
  // Reopening is purely a matter of windows: it must not create or reset the saved state.
  EXPECT_FALSE(fs::exists(state_file()));

  app.fail_show("onboarding", "boom");
  EXPECT_EQ(reopen_onboarding_window(app).error(), "无法显示 onboarding 窗口: boom");
  app.remove_window("onboarding");
  EXPECT_EQ(reopen_onboarding_window(app).error(), "onboarding 窗口未声明。");
}

TEST(OnboardingRequest, ReadsTheObjectOrTheOneElementArray) {
  // The parse result is dereferenced unchecked, so the texts given here must be valid JSON; what
  // is tested is the conversion that follows.
  auto from = [](const char* text) { return json::from_value<CompleteOnboardingRequest>(*json::parse(text)); };
  EXPECT_TRUE(from(R"({"skippedLocalInstall": true, "other": 1})")->skipped_local_install);
  EXPECT_TRUE(from("[true]")->skipped_local_install);
  EXPECT_EQ(from("{}").error(), "missing field `skippedLocalInstall`");
  EXPECT_EQ(from(R"({"skippedLocalInstall": 1})").error(), "invalid type: integer `1`, expected a boolean");
  // A one-element array stands for the struct's single field, so a second element is an error and
  // is not ignored, unlike the unknown key "other" in the object form above.
  EXPECT_EQ(from("[true, false]").error(), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(from("true").error(), "invalid type: boolean `true`, expected struct CompleteOnboardingRequest");
}

}  // namespace
}  // namespace velmora::app
