/*
 * Checks the labels dialog_buttons gives for open, save and folder dialogs, first against the
 * exact text and then for a non-ASCII byte.
 */
#include "shell/dialog_labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velmora::shell {
namespace {

TEST(DialogLabelsTest, EveryFileDialogHasChineseButtons) {
  struct Case {
    commands::DialogKind kind;
    std::string_view accept;
  };
  for (const Case& c :
       {Case{commands::DialogKind::OpenFile, "打开(_O)"}, Case{commands::DialogKind::SaveFile, "保存(_S)"},
        Case{commands::DialogKind::OpenFolder, "选择(_S)"}}) {
    const DialogButtons buttons = dialog_buttons(c.kind);
    EXPECT_EQ(buttons.cancel, "取消(_C)");
    EXPECT_EQ(buttons.accept, c.accept);
    // No English word slips through: every label holds a character outside ASCII.
    for (std::string_view label : {buttons.cancel, buttons.accept})
      EXPECT_TRUE(std::any_of(label.begin(), label.end(), [](char ch) {
        // Where char is signed, a UTF-8 byte such as 0xE6, the first of 打, is negative and would
        // not reach 0x80 without the cast.
        return static_cast<unsigned char>(ch) >= 0x80;
      })) << label;
  }
}

}  // namespace
}  // namespace velmora::shell
