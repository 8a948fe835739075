// velmora-invoke as a child process: one answer line per request, in order, with a temporary
// home so nothing touches the real one.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "shared/build_programs.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using test::invoke_program;

// Wraps a path in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: a'b becomes 'a'\''b'.
std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct ToolRun {
  // Stays -1 unless the command ended with a normal exit.
  int exit_code = -1;
  std::vector<std::string> lines;
};

class InvokeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Removing the folder first
    // clears what an earlier process with the same id may have left.
    home_ = fs::temp_directory_path() / ("velmora-invoke-test-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // Feeds input through files and the shell, and waits for the tool to end. home_ is kept between
  // calls in one test, so a later run sees the data an earlier one stored. options is pasted in
  // unquoted straight after the program's path, so it must begin with a space, as in "
  // --concurrent".
  ToolRun run(const std::string& input, const std::string& options = "") {
    fs::path in = home_ / "in.txt";
    fs::path out = home_ / "out.txt";
    // The unnamed stream is closed at the end of this statement, so the whole input is on disk
    // before the command reads it.
    std::ofstream(in, std::ios::binary) << input;
    std::string h = quoted(home_);
    std::string command = "env HOME=" + h + " XDG_DATA_HOME=" + quoted(home_ / "data") +
                          " XDG_CACHE_HOME=" + quoted(home_ / "cache") +
                          " XDG_CONFIG_HOME=" + quoted(home_ / "config") + " " + quoted(invoke_program()) + options +
                          " < " + quoted(in) + " > " + quoted(out);
    ToolRun result;
    int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code: an exit with 2 has to be unpacked with
    // WEXITSTATUS to give 2.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream lines(out, std::ios::binary);
    // Splits at newlines and drops them; an empty answer line would still be counted.
    for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
    return result;
  }

  fs::path home_;
};

// A line that isn't JSON marks the test as failed but doesn't stop it; the caller goes on with a
// default value.
json::Value parsed(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v.has_value()) << line;
  return v ? *v : json::Value();
}

// Without a string under "err", the result is a marker holding the whole line, so the caller's
// comparison fails and shows what came instead.
std::string err_of(const std::string& line) {
  json::Value v = parsed(line);
  const json::Value* err = v.find("err");
  return err != nullptr && err->is_string() ? err->as_string() : "<not an err line: " + line + ">";
}

TEST_F(InvokeTool, AnswersEveryRequestLineInOrderAndGoesOnAfterBadLines) {
  ASSERT_TRUE(fs::exists(invoke_program())) << invoke_program();
  // Seven lines go in and six answers come out, because the blank second line gets none. From
  // there on the indexes shift: lines[1] answers "not json", the third line.
  ToolRun r =
      run("{\"cmd\":\"no_such_command\",\"args\":{}}\n"
          "\n"
          "not json\n"
          "{\"cmd\":\"Load_velmora_job\",\"args\":{\"jobId\":\"j\"}}\n"
          "{\"args\":{}}\n"
          "[\"load_velmora_job\"]\n"
          "{\"cmd\":\"load_velmora_job \"}\n");
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.lines.size(), 6u);
  EXPECT_EQ(err_of(r.lines[0]), "Command no_such_command not found");
  // rfind with position 0 tests for a prefix. The text after it isn't pinned.
  EXPECT_EQ(err_of(r.lines[1]).rfind("malformed request: ", 0), 0u) << r.lines[1];
  EXPECT_EQ(err_of(r.lines[2]), "Command Load_velmora_job not found");
  EXPECT_EQ(err_of(r.lines[3]).rfind("malformed request: ", 0), 0u) << r.lines[3];
  EXPECT_EQ(err_of(r.lines[4]).rfind("malformed request: ", 0), 0u) << r.lines[4];
  // The two spaces are intended: the trailing space belongs to the requested name. Names are
  // matched exactly, with neither trimming nor case folding.
  EXPECT_EQ(err_of(r.lines[5]), "Command load_velmora_job  not found");
  EXPECT_FALSE(fs::exists(home_ / ".local")) << "nothing written outside the given data folder";
}

// A 100 MB jobId raised the program's peak to 1.68 GB while it was parsed. A line over the
// request bound is refused unread, and the lines around it are answered as usual.
TEST_F(InvokeTool, ARequestOverTheBoundIsRefusedUnparsed) {
  const std::size_t limit = commands::kMaxRequestBytes;
  // The jobId alone fills the limit, so the JSON around it pushes the line over.
  const std::string big = "{\"cmd\":\"load_velmora_job\",\"args\":{\"jobId\":\"" + std::string(limit, 'j') + "\"}}";
  ToolRun r = run("{\"cmd\":\"no_such_command\"}\n" + big + "\n{\"cmd\":\"no_such_command\"}\n");
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(err_of(r.lines[0]), "Command no_such_command not found");
  // The size reported is limit + 1, not the line's real length, which is greater by all of the
  // surrounding JSON.
  EXPECT_EQ(err_of(r.lines[1]), "malformed request: request too large: " + std::to_string(limit + 1) +
                                    " bytes, at most " + std::to_string(limit));
  EXPECT_EQ(err_of(r.lines[2]), "Command no_such_command not found");
  // At the bound itself the line is read as JSON.
  auto at_bound = commands::read_request_text(std::string(limit, ' '), "args");
  // Spaces alone are no JSON value, so this still fails, but it must not be for the size. The
  // function is called directly, without the child process.
  ASSERT_FALSE(at_bound);
  EXPECT_EQ(at_bound.error().find("request too large"), std::string::npos) << at_bound.error();
}

TEST_F(InvokeTool, EmptyInputEndsAtOnceWithNoOutput) {
  ToolRun r = run("");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.lines.empty());
}

// Black-box tests could not poll or cancel a run in flight: the tool read the next request only
// after the last had answered. --concurrent reads on, and every answer names its request.
TEST_F(InvokeTool, ConcurrentRunsTagEveryAnswerWithItsRequestsId) {
  // The third line is blank, and the last request has no id. Both matter for the tag "5" checked
  // below.
  const std::string input =
      "{\"cmd\":\"import_velmora_document_from_path\",\"args\":{\"path\":\"/nowhere.md\"},\"id\":\"import\"}\n"
      "{\"cmd\":\"load_velmora_job\",\"args\":{\"jobId\":\"job-x\"},\"id\":7}\n"
      "\n"
      "{\"cmd\":\"no_such_command\",\"id\":{\"k\":[1]}}\n"
      "{\"cmd\":\"list_velmora_jobs\"}\n";
  ToolRun r = run(input, " --concurrent");
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.lines.size(), 4u);
  // Answers may arrive in any order here, so they are looked up by the JSON text of their id. A
  // string id keeps its quotes in the key, while 7 is just 7.
  std::map<std::string, json::Value> by_id;
  for (const std::string& line : r.lines) {
    json::Value v = parsed(line);
    const json::Value* id = v.find("id");
    ASSERT_NE(id, nullptr) << line;
    by_id.emplace(json::to_string(*id), v);
  }
  // emplace keeps the first of two equal keys, so four entries prove that the four ids differ.
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id.at("\"import\"").find("err")->as_string(), "无法读取文件信息: No such file or directory");
  EXPECT_EQ(by_id.at("7").find("err")->as_string(), "项目不存在。");
  EXPECT_EQ(by_id.at("{\"k\":[1]}").find("err")->as_string(), "Command no_such_command not found");
  // The tag is the line's number counted from 1 with the blank line included, so the fourth
  // request gets 5.
  EXPECT_TRUE(by_id.at("5").find("ok")->is_array()) << "a request without an id is tagged with its line";

  // In request order without the option; an id given is echoed all the same.
  ToolRun in_order = run(input);
  ASSERT_EQ(in_order.lines.size(), 4u);
  // Compared as raw text, which also pins that id comes before err.
  EXPECT_EQ(in_order.lines[1], "{\"id\":7,\"err\":\"项目不存在。\"}");
  // Without the option, no line number is put in for a missing id.
  EXPECT_EQ(parsed(in_order.lines[3]).find("id"), nullptr);

  ToolRun unknown = run("", " --sideways");
  EXPECT_EQ(unknown.exit_code, 2);
}

// {"cmd":"list_velmora_jobs","cmd":"clear_velmora_local_data"} wiped the data folder: the
// request line kept the last of a repeated key, and so did records and records in lists.
TEST_F(InvokeTool, RepeatedKeysAreRefusedWhereverTheyStand) {
  // The job made here supplies a real id for the cases below, and its survival shows at the end
  // that no clearing command ran.
  ToolRun made = run(R"({"cmd":"create_blank_txt_document","args":{"filename":"keep.txt"}})"
                     "\n");
  ASSERT_EQ(made.lines.size(), 1u);
  // Held in a variable because job points into it; calling find on a temporary would leave a
  // dangling pointer.
  const json::Value made_answer = parsed(made.lines[0]);
  const json::Value* job = made_answer.find("ok");
  ASSERT_NE(job, nullptr) << made.lines[0];
  const std::string id = job->find("job")->find("id")->as_string();
  // baseUrl comes first and again last with another port, so the repeated key sits in a record
  // nested inside the arguments.
  const std::string request =
      R"({"baseUrl":"http://127.0.0.1:9","endpoint":"e","internalToken":"t","bodyPassword":"p",)"
      R"("timeoutMs":1,"sourceTexts":["a"],"baseUrl":"http://127.0.0.1:8"})";
  struct Case {
    std::string line;
    std::string error;
  };
  // key is the argument being read and field the repeated key. They are the same when the argument
  // itself is repeated, as with name, but differ for a nested record: request and baseUrl.
  const auto invalid = [](std::string_view key, std::string_view command, std::string_view field) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: duplicate field `" +
           std::string(field) + "`";
  };
  // The cases go from the outside in: keys of the request line, an argument, a field of a record
  // argument, and a field of a record in a list.
  const Case cases[] = {
      {R"({"cmd":"list_velmora_jobs","cmd":"clear_velmora_local_data"})", "malformed request: duplicate field `cmd`"},
      {R"({"cmd":"clear_velmora_local_data","args":{},"args":{"x":1}})", "malformed request: duplicate field `args`"},
      {R"({"cmd":"clear_velmora_local_data","id":1,"id":2})", "malformed request: duplicate field `id`"},
      {R"({"cmd":"rename_velmora_job","args":{"jobId":")" + id + R"(","name":"a","name":"b"}})",
       invalid("name", "rename_velmora_job", "name")},
      {R"({"cmd":"translate_rwkv_texts_with_api","args":{"request":)" + request + "}}",
       invalid("request", "translate_rwkv_texts_with_api", "baseUrl")},
      {R"({"cmd":"save_velmora_segments","args":{"jobId":")" + id +
           R"(","segments":[{"id":"s1","id":"s2","fileId":"file-1","blockId":"b","sourceText":"x"}]}})",
       invalid("segments", "save_velmora_segments", "id")},
  };
  std::string input;
  for (const Case& c : cases) input += c.line + "\n";
  // The listing goes last in the same run, so it shows the state after every refused line. It
  // accounts for the extra answer in the size check.
  input += R"({"cmd":"list_velmora_jobs"})"
           "\n";
  ToolRun r = run(input);
  ASSERT_EQ(r.lines.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(err_of(r.lines[i]), cases[i].error);
  }
  // Nothing was cleared, renamed or saved.
  const json::Value list_answer = parsed(r.lines.back());
  const json::Value* listed = list_answer.find("ok");
  ASSERT_NE(listed, nullptr) << r.lines.back();
  ASSERT_EQ(listed->as_array().size(), 1u) << r.lines.back();
  EXPECT_EQ(listed->as_array()[0].find("filename")->as_string(), "keep.txt");
}

// An error that names what it refuses repeated a 10 MB argument back whole.
TEST_F(InvokeTool, ErrorsEchoTheFirst200CharactersOfAnArgument) {
  // 10 << 20 is 10,485,760 bytes. Each line must stay within the request bound, or the size
  // refusal would answer instead of the error under test.
  const std::string huge(10 << 20, 'a');
  // The letters are ASCII, so 200 characters are 200 bytes here; the ellipsis marks the cut.
  const std::string cut = std::string(200, 'a') + "…";
  struct Case {
    std::string line;
    std::string error;
  };
  // The paths are all letters and so relative, which is what triggers the two absolute-path
  // errors. The .txt ending lies beyond the cut and doesn't show in the message.
  const Case cases[] = {
      {R"({"cmd":"export_velmora_translated_pdf","args":{"jobId":"job-x","targetPath":")" + huge + R"("}})",
       "导出路径必须是绝对路径: " + cut},
      {R"({"cmd":"import_velmora_document_from_path","args":{"path":")" + huge + R"(.txt"}})",
       "导入路径必须是绝对路径: " + cut},
      {R"({"cmd":"read_velmora_pdf_bytes","args":{"jobId":"job-x","kind":")" + huge + R"("}})",
       "未知的 PDF 类型: " + cut},
      {R"({"cmd":")" + huge + R"("})", "Command " + cut + " not found"},
      {R"({"cmd":"render_velmora_pdf_page_as_png","args":{"jobId":"j","kind":"source","pageIndex":")" + huge +
           R"(","targetWidth":1}})",
       "invalid args `pageIndex` for command `render_velmora_pdf_page_as_png`: invalid type: string \"" + cut +
           "\", expected u32"},
  };
  std::string input;
  for (const Case& c : cases) input += c.line + "\n";
  ToolRun r = run(input);
  ASSERT_EQ(r.lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Traces the index rather than the line, which would print 10 MB on a failure.
    SCOPED_TRACE(i);
    EXPECT_EQ(err_of(r.lines[i]), cases[i].error);
  }
}

}  // namespace
}  // namespace velmora
