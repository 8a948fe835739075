// scripted_dialogs.h: a dialog service for automation runs, where WebDriver cannot reach the
// native file choosers. Each request takes the next line of a script file as the chosen path;
// an empty line, or no line left, is a dismissed dialog. The file is read again at every
// request, so a test may append answers while the program runs; a request that finds no line
// consumes none.
#pragma once

#include <cstddef>
#include <filesystem>
#include <thread>
#include <vector>

#include "commands/dialog_service.h"
#include "platform/mutex.h"

namespace velmora::shell {

// The variable that names the script; only honoured together with --automation.
inline constexpr const char* kDialogAnswersVariable = "VELMORA_TEST_DIALOG_ANSWERS";

class ScriptedDialogService final : public commands::DialogService {
 public:
  explicit ScriptedDialogService(std::filesystem::path script);
  ~ScriptedDialogService() override;  // waits for the answers still being delivered

  void show(commands::DialogRequest request, commands::DialogDone done) override;

 private:
  std::filesystem::path script_;
  platform::Mutex mutex_;
  std::size_t next_ GUARDED_BY(mutex_) = 0;
  std::vector<std::jthread> answers_ GUARDED_BY(mutex_);
};

}  // namespace velmora::shell
