/*
 * Chooses the accept label by dialog kind; OpenFile breaks out to the final return, which also
 * serves values without a case.
 */
#include "shell/dialog_labels.h"

namespace velmora::shell {

DialogButtons dialog_buttons(commands::DialogKind kind) {
  switch (kind) {
    case commands::DialogKind::SaveFile: return {"取消(_C)", "保存(_S)"};
    case commands::DialogKind::OpenFolder: return {"取消(_C)", "选择(_S)"};
    case commands::DialogKind::OpenFile: break;
  }
  return {"取消(_C)", "打开(_O)"};
}

}  // namespace velmora::shell
