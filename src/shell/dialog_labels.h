// dialog_labels.h: the button labels the shell gives the native file dialogs. They are the
// program's own words, in Chinese, whatever the system's locale.
#pragma once

#include <string_view>

#include "commands/dialog_service.h"

namespace velmora::shell {

struct DialogButtons {
  std::string_view cancel;
  std::string_view accept;
};

// With GTK's mnemonics: Alt and the letter presses the button.
DialogButtons dialog_buttons(commands::DialogKind kind);

}  // namespace velmora::shell
