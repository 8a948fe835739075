// The engine pack commands through velmora-invoke, as the front end calls them: status and
// progress before anything, an argument the options reader refuses, an import of the
// development pack from a local archive with its progress events, and the status afterwards.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "install_test_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "shared/build_programs.h"

namespace velmora::managed_pdf2zh {
namespace {

using namespace testing_support;

class InstallInvokeTest : public TempHome {
 protected:
  // In `cwd` when one is given.
  std::vector<json::Value> run(const std::string& input, const fs::path& cwd = {}) {
    const fs::path in = root_ / "in.txt";
    const fs::path out = root_ / "out.txt";
    write_file(in, input);
    const std::string command = (cwd.empty() ? std::string() : "cd '" + cwd.string() + "' && ") +
                                "env -u VELMORA_PDF2ZH_PACK_URL -u VELMORA_PDF2ZH_BIN -u VELMORA_DOCLAYOUT_MODEL '" +
                                velmora::test::invoke_program().string() + "' < '" + in.string() + "' > '" +
                                out.string() + "'";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<json::Value> lines;
    std::istringstream text(read_file(out));
    for (std::string line; std::getline(text, line);) {
      auto v = json::parse(line);
      EXPECT_TRUE(v) << line;
      if (v) lines.push_back(std::move(*v));
    }
    return lines;
  }
};

TEST_F(InstallInvokeTest, StatusProgressRefusedOptionsAndAnImport) {
  const fs::path pack = velmora::test::engine_dev_pack();
  const std::vector<json::Value> lines = run(
      "{\"cmd\":\"get_pdf2zh_status\"}\n"
      "{\"cmd\":\"get_pdf2zh_install_progress\"}\n"
      "{\"cmd\":\"cancel_pdf2zh_install\"}\n"
      "{\"cmd\":\"install_pdf2zh_pack\",\"args\":{\"options\":{\"packSizeBytes\":-1}}}\n"
      "{\"cmd\":\"install_pdf2zh_pack\",\"args\":{\"options\":{\"packUrl\":\"file:///a\",\"packUrl\":\"file:///b\"}}}\n"
      "{\"cmd\":\"install_pdf2zh_pack\",\"args\":{\"options\":{\"repair\":true,\"packUrl\":\"file://" +
      pack.string() +
      "\"}}}\n"
      "{\"cmd\":\"get_pdf2zh_status\"}\n");
  std::vector<std::string> answers;
  std::vector<std::string> phases;
  for (const json::Value& v : lines) {
    if (const json::Value* event = v.find("event")) {
      if (event->as_string() == "managed-pdf2zh://install-progress") {
        phases.push_back(v.find("payload")->find("phase")->as_string());
      }
      continue;
    }
    answers.push_back(json::to_string(v));
  }
  ASSERT_EQ(answers.size(), 7u);
  EXPECT_EQ(answers[4],
            R"({"err":"invalid args `options` for command `install_pdf2zh_pack`: duplicate field `packUrl`"})");
  answers.erase(answers.begin() + 4);
  EXPECT_NE(answers[0].find(R"("state":"not-installed")"), std::string::npos) << answers[0];
  EXPECT_NE(answers[1].find(R"("phase":"idle")"), std::string::npos) << answers[1];
  EXPECT_EQ(answers[2], R"({"ok":{"cancelled":false,"message":"当前没有正在进行的 PDF 版面处理组件安装任务。"}})");
  EXPECT_NE(answers[3].find("\"err\""), std::string::npos) << answers[3];
  EXPECT_NE(answers[3].find("options"), std::string::npos) << answers[3];
  // (answers are shown re-serialised, keys sorted)
  for (const char* part : {R"("installed":true)", R"("phase":"done")", R"("ready":true)"}) {
    EXPECT_NE(answers[4].find(part), std::string::npos) << answers[4];
  }
  EXPECT_NE(answers[5].find(R"("message":"PDF 版面处理已就绪。")"), std::string::npos) << answers[5];
  EXPECT_NE(answers[5].find(R"("state":"installed")"), std::string::npos) << answers[5];
  EXPECT_EQ(phases,
            (std::vector<std::string>{"preflight", "downloading", "downloading", "verifying", "extracting", "done"}));
}

// "file://rel.tar.gz" installed whatever archive of that name lay in the working folder.
TEST_F(InstallInvokeTest, ALocalArchiveMustBeNamedByAnAbsolutePath) {
  const fs::path pack = velmora::test::engine_dev_pack();
  const fs::path cwd = root_ / "cwd";
  fs::create_directories(cwd / "localhost");
  fs::copy_file(pack, cwd / "rel.tar.gz");
  fs::copy_file(pack, cwd / "localhost" / "p.tar.gz");
  struct Case {
    std::string source;
    std::string shown;
  };
  const Case cases[] = {{"file://rel.tar.gz", "rel.tar.gz"},
                        {"file://file://rel.tar.gz", "rel.tar.gz"},
                        {"file://./rel.tar.gz", "./rel.tar.gz"},
                        {"file://localhost/p.tar.gz", "localhost/p.tar.gz"},
                        // Its credentials are not quoted.
                        {"file://u:Pw9secret@localhost/p.tar.gz?k=Tk9secret", "***@localhost/p.tar.gz?k=***"}};
  std::string input;
  for (const Case& c : cases) {
    input += R"({"cmd":"install_pdf2zh_pack","args":{"options":{"packUrl":")" + c.source +
             R"("}}})"
             "\n";
  }
  input += "{\"cmd\":\"get_pdf2zh_status\"}\n";
  std::vector<std::string> answers;
  for (const json::Value& v : run(input, cwd)) {
    if (v.find("event") == nullptr) answers.push_back(json::to_string(v));
  }
  ASSERT_EQ(answers.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].source);
    EXPECT_EQ(answers[i], R"({"err":"本地 PDF 版面处理组件路径必须是绝对路径: )" + cases[i].shown + "\"}");
  }
  EXPECT_NE(answers.back().find(R"("state":"not-installed")"), std::string::npos) << answers.back();
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
