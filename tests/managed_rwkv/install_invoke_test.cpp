// The install commands through velmora-invoke, as the front end calls them: options reading,
// progress and cancel answers, and an install that prints its progress events.
#include <gtest/gtest.h>

#include <fstream>

#include "install_fixture.h"
#include "platform/json/reader.h"
#include "platform/process.h"
#include "shared/build_programs.h"

namespace velmora::managed_rwkv {
namespace {

using test::InstallTest;
namespace fs = std::filesystem;

using velmora::test::invoke_program;

// The tests see the installer only as a child process: one JSON command per line goes in on
// standard input, and answers and events come back as lines on standard output.
class InstallInvokeTest : public InstallTest {
 protected:
  // Returns the child's standard output split into lines. A final newline adds no empty last
  // element, so the number of elements can be compared with the number of answers. Standard error
  // is dropped here; the tests that must search it call run_captured themselves.
  std::vector<std::string> run(const std::string& input) {
    process::SpawnOptions options;
    options.program = invoke_program();
    // The 60 seconds cover the whole session, so a caller that sends several commands shares them
    // among all of them.
    auto ran = process::run_captured(options, std::chrono::seconds(60), input);
    // A fatal ASSERT needs a function that returns void, so the failure is only recorded here, and
    // the check below leaves before ran is dereferenced.
    EXPECT_TRUE(ran.has_value());
    std::vector<std::string> lines;
    if (!ran) return lines;
    std::istringstream out(ran->out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }
};

// All the cases go through one process and are matched to their answers by position. Nothing is
// installed: options that could be read get as far as the complaint about the unknown pack size,
// so that refusal is the sign of a successful reading, while unreadable options stop earlier with
// "invalid args".
TEST_F(InstallInvokeTest, ReadsTheOptionsAsTheFrontEndSendsThem) {
  struct Case {
    std::string args;
    std::string answer_prefix;
  };
  const std::string refused = R"({"err":"运行包大小未知)";
  // Ends just before the detail. The duplicate-field cases append the exact detail and the closing
  // brace; the others accept whatever reason follows.
  const std::string invalid = R"({"err":"invalid args `options` for command `install_managed_rwkv_runtime`: )";
  // Missing, null and empty options all read alike, but a null repair is an error although a
  // missing one is not. The list form is read with nine values and rejected with ten. A known key
  // given twice is rejected even when both values are equal, as with repair false and false, while
  // a repeated unknown key is ignored.
  const Case cases[] = {
      {R"({})", refused},
      {R"({"options":null})", refused},
      {R"({"options":{}})", refused},
      {R"({"options":{"profileId":"   ","unknownKey":1}})", refused},
      {R"({"options":{"repair":null}})", invalid},
      {R"({"options":{"runtimePackSizeBytes":-1}})", invalid},
      {R"({"options":{"runtimePackSizeBytes":1.5}})", invalid},
      {R"({"options":[null,false,null,null,null,null,null,"abc",7]})", refused},
      {R"({"options":[null,false,null,null,null,null,null,null,null,null]})", invalid},
      {R"({"options":{"proxyUrl":"http://a:1","proxyUrl":"http://b:1"}})", invalid + "duplicate field `proxyUrl`\"}"},
      {R"({"options":{"repair":false,"repair":false}})", invalid + "duplicate field `repair`\"}"},
      {R"({"options":{"unknownKey":1,"unknownKey":2}})", refused},
      {R"({"options":{},"options":{"repair":true}})", invalid + "duplicate field `options`\"}"},
  };
  std::string input;
  // The arguments are pasted in as text, which is what lets a case hold the same key twice. The
  // newline ends the command, so no case may contain one.
  for (const Case& c : cases) input += R"({"cmd":"install_managed_rwkv_runtime","args":)" + c.args + "}\n";
  const auto lines = run(input);
  // Has to be fatal: the loop uses the line index on cases, so an extra line would read past the
  // end of the array.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    EXPECT_TRUE(lines[i].starts_with(cases[i].answer_prefix)) << lines[i];
  }
}

// Four commands share one process, so the output is the idle progress, a cancel answer, the event
// lines of the install with its own answer, and a last cancel answer. The order matters: the first
// two must be answered before any install has changed the state.
TEST_F(InstallInvokeTest, InstallsAndThenAnswersProgressAndCancel) {
  const fs::path pack = root_ / "pack.zip";
  test::write_zip(pack, test::stand_in_pack_entries());
  // The server returns the digest of the content it generated, which goes into modelSha256 below.
  // The length, 200000, is written out again as modelSizeBytes, so change both together.
  const std::string digest = server_->add_generated_file("m.gguf", 200'000);
  const std::string options = R"({"runtimePackPath":")" + pack.string() + R"(","runtimePackSha256":")" +
                              test::file_sha256(pack) + R"(","runtimePackSizeBytes":)" +
                              std::to_string(fs::file_size(pack)) + R"(,"modelPath":")" + server_->url("m.gguf") +
                              R"(","modelSha256":")" + digest + R"(","modelSizeBytes":200000})";
  // The newlines stand in ordinary literals because \n inside a raw string would be a backslash
  // and an n, which would not end the command.
  const auto lines = run(R"({"cmd":"get_managed_rwkv_install_progress"})"
                         "\n"
                         R"({"cmd":"cancel_managed_rwkv_install"})"
                         "\n"
                         R"({"cmd":"install_managed_rwkv_runtime","args":{"options":)" +
                         options +
                         "}}\n"
                         R"({"cmd":"cancel_managed_rwkv_install"})"
                         "\n");
  // Five is the least a good run can print: idle progress, cancel answer, one event, install
  // answer, cancel answer. The fixed indexes below rely on it.
  ASSERT_GE(lines.size(), 5u);
  // The whole line is compared, so the key order and the fields that are null rather than left out
  // are checked too.
  EXPECT_EQ(lines[0], R"({"ok":{"phase":"idle","bytesDone":0,"bytesTotal":0,"sourceUrl":null,"speedBytesPerSec":0,)"
                      R"("startedAt":null,"message":"尚未开始下载。","lastError":null}})");
  EXPECT_EQ(lines[1], R"({"ok":{"cancelled":false,"message":"当前没有正在进行的安装任务。"}})");
  std::vector<std::string> phases;
  std::optional<std::string> answer;
  // Starts after the two answers already checked and stops before the last cancel answer. With
  // five lines it visits 2 and 3.
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    auto v = json::parse(lines[i]);
    ASSERT_TRUE(v.has_value()) << lines[i];
    // Events and the install answer share the stream and differ by the "event" key; a line without
    // it is taken as the answer.
    if (const json::Value* event = v->find("event")) {
      EXPECT_EQ(event->as_string(), "managed-rwkv://install-progress");
      phases.push_back(v->find("payload")->find("phase")->as_string());
    } else {
      answer = lines[i];
    }
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->starts_with(R"({"ok":{"ready":true,"installed":true,"phase":"done")")) << *answer;
  // front() and back() on an empty vector are undefined, so an install without events must stop
  // the test here.
  ASSERT_FALSE(phases.empty());
  // Only the first and last phases are fixed; the number and order of those between are left open.
  EXPECT_EQ(phases.front(), "preflight");
  EXPECT_EQ(phases.back(), "done");
  // The same text as before the install: once its answer is out, the task no longer counts as
  // running.
  EXPECT_EQ(lines.back(), R"({"ok":{"cancelled":false,"message":"当前没有正在进行的安装任务。"}})");
}

// Model addresses the installer takes for paths, not URLs, were quoted whole in its messages and
// events, credentials and all.
TEST_F(InstallInvokeTest, AnAddressThatIsNoUrlIsShownWithoutItsCredentials) {
  const fs::path pack = root_ / "pack.zip";
  test::write_zip(pack, test::stand_in_pack_entries());
  // The four shapes are another scheme, one slash, no slash, and a file address with credentials.
  // Each gets its own process, so output from one cannot hide or cause a failure in another. Only
  // the third carries Cd7secret.
  for (const std::string address : {"ftp://u7:Pw7secret@h/m.gguf", "http:/u7:Pw7secret@h/m.gguf",
                                    "http:u7:Pw7secret@h/m.gguf?code=Cd7secret", "file://u7:Pw7secret@h/m.gguf"}) {
    SCOPED_TRACE(address);
    // Sixty-four letters have the length of a SHA-256 digest in hex, so the digest field is well
    // formed and the address is the odd part of the options.
    const std::string options = R"({"runtimePackPath":")" + pack.string() + R"(","runtimePackSha256":")" +
                                test::file_sha256(pack) + R"(","runtimePackSizeBytes":)" +
                                std::to_string(fs::file_size(pack)) + R"(,"modelPath":")" + address +
                                R"(","modelSha256":")" + std::string(64, 'a') + R"(","modelSizeBytes":1000})";
    process::SpawnOptions spawn;
    spawn.program = invoke_program();
    auto ran = process::run_captured(spawn, std::chrono::seconds(60),
                                     R"({"cmd":"install_managed_rwkv_runtime","args":{"options":)" + options + "}}\n");
    ASSERT_TRUE(ran.has_value());
    // Searched for anywhere, not only at the start, because event lines may be printed before the
    // error answer.
    EXPECT_NE(ran->out.find(R"({"err":)"), std::string::npos) << ran->out;
    // The user name is searched for with its colon, since "u7" alone is short enough to turn up by
    // chance in a temporary path.
    for (const char* part : {"u7:", "Pw7secret", "Cd7secret"}) {
      EXPECT_EQ(ran->out.find(part), std::string::npos) << ran->out;
      EXPECT_EQ(ran->err.find(part), std::string::npos) << ran->err;
    }
  }
}

// By URL syntax the slash in the password ends the host part, which leaves "user:Zq1" with a port
// that is no number. The model address, digest and size are all good, so the proxy is the only
// reason to fail.
TEST_F(InstallInvokeTest, AMalformedProxyEndsTheModelStepAndItsPasswordIsNowhere) {
  const fs::path pack = root_ / "pack.zip";
  test::write_zip(pack, test::stand_in_pack_entries());
  const std::string digest = server_->add_generated_file("m.gguf", 1000);
  const std::string options = R"({"runtimePackPath":")" + pack.string() + R"(","runtimePackSha256":")" +
                              test::file_sha256(pack) + R"(","runtimePackSizeBytes":)" +
                              std::to_string(fs::file_size(pack)) + R"(,"modelPath":")" + server_->url("m.gguf") +
                              R"(","modelSha256":")" + digest +
                              R"(","modelSizeBytes":1000,"proxyUrl":"http://user:Zq1/Xw9@127.0.0.1:9"})";
  process::SpawnOptions spawn;
  spawn.program = invoke_program();
  auto ran = process::run_captured(spawn, std::chrono::seconds(60),
                                   R"({"cmd":"install_managed_rwkv_runtime","args":{"options":)" + options + "}}\n");
  ASSERT_TRUE(ran.has_value());
  // The host after the @ is still shown, so the message helps the user without the credentials.
  // The parser's own reason follows the colon and is left open.
  EXPECT_NE(ran->out.find(R"({"err":"代理 URL 无效（http://127.0.0.1:9）: )"), std::string::npos) << ran->out;
  EXPECT_NE(ran->err.find("proxy source: user-configured (http://127.0.0.1:9)"), std::string::npos) << ran->err;
  EXPECT_TRUE(server_->requests().empty());  // no source was tried after it
  // The two halves are searched for separately, because code that splits at the slash could leak
  // one without the other.
  for (const char* part : {"Zq1", "Xw9"}) {
    EXPECT_EQ(ran->out.find(part), std::string::npos) << ran->out;
    EXPECT_EQ(ran->err.find(part), std::string::npos) << ran->err;
  }
}

// A model address with a user name, a password and a signed-link token: none of them reached the
// answer, the progress events, the process log or the model record.
TEST_F(InstallInvokeTest, ASourceAddressIsShownLoggedAndRecordedWithoutItsSecrets) {
  const fs::path pack = root_ / "pack.zip";
  test::write_zip(pack, test::stand_in_pack_entries());
  const std::string digest = server_->add_generated_file("m.gguf", 1000);
  const std::string plain = server_->url("m.gguf");
  // Any parameter may hold a secret, whatever its name.
  const std::string secret = "http://user7:Pw7secret@" + plain.substr(7) +
                             "?sig=Sg7secret&x=1&access_token=Tk7secret&pwd=Pd7secret&code=Cd7secret";
  // The user part is gone, while parameter names and their order stay and every value turns into
  // ***, even the harmless x=1.
  const std::string shown = plain + "?sig=***&x=***&access_token=***&pwd=***&code=***";
  const std::string options = R"({"runtimePackPath":")" + pack.string() + R"(","runtimePackSha256":")" +
                              test::file_sha256(pack) + R"(","runtimePackSizeBytes":)" +
                              std::to_string(fs::file_size(pack)) + R"(,"modelPath":")" + secret +
                              R"(","modelSha256":")" + digest + R"(","modelSizeBytes":1000})";
  process::SpawnOptions spawn;
  spawn.program = invoke_program();
  auto ran = process::run_captured(spawn, std::chrono::seconds(60),
                                   R"({"cmd":"install_managed_rwkv_runtime","args":{"options":)" + options + "}}\n");
  ASSERT_TRUE(ran.has_value());
  // The closing quote belongs to the match, so nothing may follow the last ***.
  EXPECT_NE(ran->out.find(R"("sourceUrl":")" + shown + "\""), std::string::npos) << ran->out;
  EXPECT_NE(ran->err.find("[rwkv-install] mirror succeeded: " + shown), std::string::npos) << ran->err;
  ASSERT_FALSE(server_->requests().empty());  // the real address was used for the download
  fs::path manifest;
  // The folders below models are not spelled out here, so the record is searched for by name. If
  // there is none, the path stays empty, the stream does not open, and the check on record fails
  // with an empty text.
  for (const auto& entry : fs::recursive_directory_iterator(local_dir() / "managed-rwkv" / "models")) {
    if (entry.path().filename() == "manifest.json") manifest = entry.path();
  }
  std::ifstream in(manifest);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Unlike the event above, the record has a space after the colon, so the two searches cannot
  // share one string.
  EXPECT_NE(record.find(R"("sourceUrl": ")" + shown + "\""), std::string::npos) << record;
  for (const char* part : {"user7", "Pw7secret", "Sg7secret", "Tk7secret", "Pd7secret", "Cd7secret"}) {
    EXPECT_EQ(ran->out.find(part), std::string::npos) << ran->out;
    EXPECT_EQ(ran->err.find(part), std::string::npos) << ran->err;
    EXPECT_EQ(record.find(part), std::string::npos) << record;
  }
}

}  // namespace
}  // namespace velmora::managed_rwkv
