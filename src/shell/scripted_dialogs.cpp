/*
 * Answers dialog requests from a script file: show() reads up to line `next_` and hands it as the
 * one chosen path to `done` on a new thread. The threads are kept in `answers_` until the
 * destructor joins them.
 */
#include "shell/scripted_dialogs.h"

#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace velmora::shell {

ScriptedDialogService::ScriptedDialogService(std::filesystem::path script) : script_(std::move(script)) {}

ScriptedDialogService::~ScriptedDialogService() {
  // Swapped out and joined without the lock, because a running `done` may call show(), which takes
  // it.
  std::vector<std::jthread> pending;
  {
    platform::MutexLock lock(mutex_);
    pending.swap(answers_);
  }
  pending.clear();  // joins
}

void ScriptedDialogService::show(commands::DialogRequest, commands::DialogDone done) {
  platform::MutexLock lock(mutex_);
  std::optional<std::string> answer;
  std::ifstream in(script_);
  std::string line;
  for (std::size_t i = 0; std::getline(in, line); ++i) {
    if (i == next_) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      answer = line;
      ++next_;
      break;
    }
  }
  std::optional<std::vector<std::string>> paths;
  if (answer && !answer->empty()) paths = std::vector<std::string>{*answer};
  // Never on the caller's thread: it may be one of the async run time.
  answers_.emplace_back([done = std::move(done), paths = std::move(paths)] { done(paths); });
}

}  // namespace velmora::shell
