// The llama.cpp and batch-chat stand-ins as programs: their --help, their flags, and one
// request each against a scripted reply, recorded when standard input closes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/http_client.h"
#include "platform/json/reader.h"
#include "shared/build_programs.h"

namespace velmora::peers {
namespace {

namespace fs = std::filesystem;

using velmora::test::peer_program;

// Gives an empty string for a file that cannot be opened, which the callers' JSON checks then
// report.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Output and exit status of `command` run by the shell.
std::pair<std::string, int> run(const std::string& command) {
  // popen passes on standard output alone, so a caller that wants the error text adds 2>&1 to the
  // command. The exit status is -1 when the pipe could not be opened or the shell was ended by a
  // signal.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class PeerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so it needs a writable string; the directory is new
    // for each test.
    std::string pattern = (fs::path(::testing::TempDir()) / "velmora-peer-XXXXXX").string();
    dir_ = fs::path(::mkdtemp(pattern.data()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the program with `flags` and its standard input on a pipe; returns the base URL.
  std::string start(const std::string& name, const std::string& flags) {
    // In each pair, [0] is the read end and [1] the write end. Both processes close the ends they
    // do not use: a copy of to_child[1] left open in the child would keep its input from ever
    // reaching end of file.
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      std::string command = peer_program(name).string() + " " + flags;
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // Kept open while the program serves; closing it is the signal to stop.
    stdin_ = to_child[1];
    // Reads one byte at a time up to the first newline, which ends the line holding the program's
    // URL. A program that dies early closes the pipe, and the short or empty line then fails the
    // tests' URL check.
    std::string line;
    char c = 0;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(from_child[0]);
    return line;
  }
  // Closes its standard input and waits for it; its exit status.
  int finish() {
    ::close(stdin_);
    // The pipe has to be closed before this wait, since the program runs until its input ends; the
    // other way round, both sides would wait for ever.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string post(const std::string& url, const std::string& body) {
    auto client = http::Client::create({.timeout_ms = 10000, .use_environment_proxy = false});
    EXPECT_TRUE(client);
    http::Request request{
        .method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = body};
    auto response = client->send(request);
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    // On this path status_ is not updated and still holds the value of an earlier call.
    if (!response) return "";
    status_ = response->status();
    auto text = response->read_bytes();
    return text ? *text : "";
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  long status_ = 0;
};

TEST_F(PeerProgram, HelpNamesEveryFlagAndAnUnknownFlagIsRefused) {
  struct Case {
    const char* program;
    std::vector<const char*> flags;
  };
  const Case cases[] = {{"llama_server", {"--script", "--record", "--help"}},
                        {"batch_chat_server", {"--sizes", "--script", "--record", "--help"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto [help, status] = run(peer_program(c.program).string() + " --help");
    EXPECT_EQ(status, 0);
    for (const char* flag : c.flags) EXPECT_NE(help.find(flag), std::string::npos) << flag;
    auto [refused, refused_status] = run(peer_program(c.program).string() + " --colour red 2>&1");
    EXPECT_EQ(refused_status, 2);
    EXPECT_NE(refused.find("unknown flag --colour"), std::string::npos) << refused;
  }
}

TEST_F(PeerProgram, LlamaServerAnswersItsScriptAndRecordsTheRequest) {
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before the program starts.
  std::ofstream(dir_ / "script.json") << R"({"texts": {"Hello": {"content": "你好", "stopType": null}}})";
  const std::string url = start(
      "llama_server", "--script " + (dir_ / "script.json").string() + " --record " + (dir_ / "record.json").string());
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  const std::string reply = post(url + "/completion", R"({"prompt":"English: Hello\n\nChinese:"})");
  EXPECT_EQ(status_, 200);
  auto parsed = json::parse(reply);
  ASSERT_TRUE(parsed) << reply;
  EXPECT_EQ(parsed->find("content")->as_string(), "你好");
  EXPECT_TRUE(parsed->find("stop_type")->is_null());
  // Has to come before the record is read, since the file is not written until the input closes.
  EXPECT_EQ(finish(), 0);
  auto record = json::parse(read_file(dir_ / "record.json"));
  ASSERT_TRUE(record && record->is_array() && record->as_array().size() == 1u) << read_file(dir_ / "record.json");
  EXPECT_EQ(record->as_array()[0].find("text")->as_string(), "Hello");
}

TEST_F(PeerProgram, BatchChatServerAnswersItsSizesAndScriptAndRecordsTheRequests) {
  std::ofstream(dir_ / "script.json") << R"({"chat": [{"status": 503, "body": "busy"}]})";
  const std::string url = start("batch_chat_server", "--sizes 1,3 --script " + (dir_ / "script.json").string() +
                                                         " --record " + (dir_ / "record.json").string());
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  auto client = http::Client::create({.timeout_ms = 10000, .use_environment_proxy = false});
  ASSERT_TRUE(client);
  auto sizes =
      client->send({.method = "GET", .url = url + "/v1/batch/supported_batch_sizes", .headers = {}, .body = ""});
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->read_bytes().value_or(""), R"({"supported_batch_sizes":[1,3]})");
  const std::string chat = R"({"conversations":[{"messages":[{"role":"user","content":"Hi"}]}],"max_tokens":8})";
  EXPECT_EQ(post(url + "/v1/batch/chat", chat), "busy");
  EXPECT_EQ(status_, 503);
  // The script held one chat reply, so this second, identical request gets the normal answer with
  // 200.
  post(url + "/v1/batch/chat", chat);
  EXPECT_EQ(status_, 200);
  EXPECT_EQ(finish(), 0);
  auto record = json::parse(read_file(dir_ / "record.json"));
  ASSERT_TRUE(record && record->is_array()) << read_file(dir_ / "record.json");
  // The size query is recorded too: one GET and two POSTs make 3, and index 2 is the second POST.
  ASSERT_EQ(record->as_array().size(), 3u);
  EXPECT_EQ(record->as_array()[2].find("contents")->as_array()[0].as_string(), "Hi");
}

}  // namespace
}  // namespace velmora::peers
