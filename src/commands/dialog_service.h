// dialog_service.h: the native dialog service of the desktop shell, as the pickers use it.
// The shell installs its service at start-up; without one (headless runs) every dialog counts
// as dismissed. `show` may be called from any thread; `done` runs once, on a thread of the
// service (never one of the async run time), with the chosen paths or none when dismissed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::commands {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any file
};

enum class DialogKind : std::uint8_t { OpenFile, OpenFolder, SaveFile };

struct DialogRequest {
  DialogKind kind = DialogKind::OpenFile;
  std::string title;
  std::vector<DialogFilter> filters;
  std::optional<std::string> file_name;  // the proposed name of a save dialog
  bool multiple = false;
};

using DialogDone = std::function<void(std::optional<std::vector<std::string>> paths)>;

class DialogService {
 public:
  virtual ~DialogService() = default;
  virtual void show(DialogRequest request, DialogDone done) = 0;
};

// Installed once at start-up, before any command runs.
void install_dialog_service(DialogService* service);
DialogService* dialog_service();

}  // namespace velmora::commands
