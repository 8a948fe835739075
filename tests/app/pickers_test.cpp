/*
 * Checks that the file pickers turn a dialog's answer into JSON and describe their dialogs
 * correctly. The fixture installs a scripted dialog service in place of the shell's; a picker
 * sends it a request and waits for the callback, which arrives from another thread. Tests set the
 * answer beforehand and afterwards inspect the returned text or the recorded requests.
 */
#include "app/pickers.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::app {
namespace {

// Stands in for the shell's file dialogs: answers from its own thread, as the shell does.
class ScriptedDialogs : public commands::DialogService {
 public:
  // The answer is copied on the calling thread and moved into the new one, so the detached thread
  // touches no member and may outlive this object.
  void show(commands::DialogRequest request, commands::DialogDone done) override {
    requests.push_back(request);
    std::optional<std::vector<std::string>> answer = next;
    if (drop) return;  // the callback goes away without being called
    std::thread([done = std::move(done), answer] { done(answer); }).detach();
  }
  std::vector<commands::DialogRequest> requests;
  // No value stands for a cancelled dialog, which is also the state a test starts with.
  std::optional<std::vector<std::string>> next;
  bool drop = false;
};

class Pickers : public ::testing::Test {
 protected:
  void SetUp() override { commands::install_dialog_service(&dialogs); }
  // The service is held as a plain pointer to a fixture member, so it is withdrawn before that
  // member is destroyed.
  void TearDown() override { commands::install_dialog_service(nullptr); }
  ScriptedDialogs dialogs;
};

TEST_F(Pickers, AnswerTheChosenPathOrNull) {
  // The quotes in the path show that the answer is escaped as a JSON string.
  dialogs.next = std::vector<std::string>{"/home/u/a \"b\".md"};
  EXPECT_EQ(pick_velmora_import_path()->json_text(), "\"/home/u/a \\\"b\\\".md\"");
  dialogs.next.reset();
  EXPECT_EQ(pick_velmora_import_directory()->json_text(), "null");
  // A dropped callback must end the picker's wait with null; otherwise this call would hang.
  dialogs.drop = true;
  EXPECT_EQ(pick_velmora_export_path("x.txt", "txt")->json_text(), "null");
  commands::install_dialog_service(nullptr);
  EXPECT_EQ(pick_velmora_import_path()->json_text(), "null");
}

// The answers are left unset, so all three picks are cancelled; only the recorded requests count,
// in call order.
TEST_F(Pickers, BuildTheirDialogsWithTitlesFiltersAndProposedName) {
  (void)pick_velmora_import_path();
  (void)pick_velmora_import_directory();
  (void)pick_velmora_export_path("intro.zh-CN.bilingual.md", "markdown");
  ASSERT_EQ(dialogs.requests.size(), 3u);
  const auto& file = dialogs.requests[0];
  EXPECT_EQ(file.kind, commands::DialogKind::OpenFile);
  EXPECT_EQ(file.title, "选择 TXT、Markdown 或 PDF 文件");
  ASSERT_EQ(file.filters.size(), 1u);
  EXPECT_EQ(file.filters[0].name, "TXT / Markdown / PDF");
  EXPECT_EQ(file.filters[0].extensions, (std::vector<std::string>{"txt", "md", "markdown", "pdf"}));
  EXPECT_EQ(dialogs.requests[1].kind, commands::DialogKind::OpenFolder);
  EXPECT_EQ(dialogs.requests[1].title, "选择项目文件夹");
  EXPECT_TRUE(dialogs.requests[1].filters.empty());
  const auto& save = dialogs.requests[2];
  EXPECT_EQ(save.kind, commands::DialogKind::SaveFile);
  EXPECT_EQ(save.title, "导出 Velmora 翻译结果");
  EXPECT_EQ(save.file_name, "intro.zh-CN.bilingual.md");
  ASSERT_EQ(save.filters.size(), 1u);
  EXPECT_EQ(save.filters[0].name, "Velmora export");
  EXPECT_EQ(save.filters[0].extensions, std::vector<std::string>{"md"});
}

// Matching is case-sensitive and goes by format name, not by extension: "markdown" gives md, but
// "md" itself falls through to txt, as does "PDF".
TEST(ExportFilter, ChoosesTheExtensionByExactFormat) {
  const std::pair<const char*, const char*> cases[] = {{"pdf", "pdf"}, {"markdown", "md"}, {"txt", "txt"},
                                                       {"PDF", "txt"}, {"md", "txt"},      {"", "txt"}};
  for (const auto& [format, ext] : cases) EXPECT_EQ(export_filter_extension(format), ext) << format;
}

}  // namespace
}  // namespace velmora::app
