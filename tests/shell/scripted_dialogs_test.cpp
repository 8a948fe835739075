/*
 * Checks a dialog service that answers each request with the next line of a text file, where an
 * empty line, the end of the file or a missing file means cancelled.
 */
#include "shell/scripted_dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::shell {
namespace {

using Answer = std::optional<std::vector<std::string>>;

// Turns the callback into a blocking call. Waiting on the future keeps the promise, captured by
// reference, alive until the answer is in; a callback that never came would block the test.
Answer ask(ScriptedDialogService& service, std::thread::id* thread = nullptr) {
  std::promise<std::pair<Answer, std::thread::id>> promise;
  auto future = promise.get_future();
  service.show(commands::DialogRequest{}, [&](Answer paths) {
    promise.set_value({std::move(paths), std::this_thread::get_id()});
  });
  auto [paths, id] = future.get();
  if (thread) *thread = id;
  return paths;
}

TEST(ScriptedDialogServiceTest, AnswersLineByLineAndReadsAppendedLines) {
  auto script = std::filesystem::path(::testing::TempDir()) / "scripted_dialogs_answers.txt";
  { std::ofstream(script) << "/tmp/a.txt\r\n\n/tmp/b folder\n"; }
  ScriptedDialogService service(script);
  std::thread::id thread;
  // The first line ends in \r\n, and the \r must not become part of the path.
  EXPECT_EQ(ask(service, &thread), (Answer{{"/tmp/a.txt"}}));
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(ask(service), std::nullopt);  // empty line: cancelled
  EXPECT_EQ(ask(service), (Answer{{"/tmp/b folder"}}));
  EXPECT_EQ(ask(service), std::nullopt);  // script used up
  { std::ofstream(script, std::ios::app) << "/tmp/c.md\n"; }
  // Running out of lines is not final: the service keeps its position and finds a line appended
  // later.
  EXPECT_EQ(ask(service), (Answer{{"/tmp/c.md"}}));
}

TEST(ScriptedDialogServiceTest, MissingScriptDismissesEveryDialog) {
  ScriptedDialogService service(std::filesystem::path(::testing::TempDir()) / "no_such_answers.txt");
  EXPECT_EQ(ask(service), std::nullopt);
}

}  // namespace
}  // namespace velmora::shell
