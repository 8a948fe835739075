// The request and timing logs, switched on by their environment variables, with calls to the
// loopback stand-in for the RWKV batch translation service.
#include "rwkv_api/debug_logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_home.h"
#include "platform/json/reader.h"
#include "rwkv_api/lightning_client.h"
#include "rwkv_api/one_shot.h"

namespace velmora::rwkv_api {
namespace {

using peers::RwkvReplyScript;
namespace fs = std::filesystem;

class DebugLogs : public test::TempHome {
 protected:
  fs::path io_log() const { return logs_dir() / kIoDebugLogFile; }
  fs::path perf_log() const { return logs_dir() / kPerformanceLogFile; }

  // Runs both start-up preparations and returns what they wrote to standard error.
  std::string init_logs() {
    ::testing::internal::CaptureStderr();
    init_rwkv_io_debug_log(env_);
    init_rwkv_performance_log(env_);
    return ::testing::internal::GetCapturedStderr();
  }

  std::vector<json::Value> records(const fs::path& path) {
    std::vector<json::Value> out;
    for (const std::string& line : read_lines(path)) {
      auto v = json::parse(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v) out.push_back(*v);
    }
    return out;
  }

  RwkvApiResult translate(const peers::RwkvBatchServer& server, std::vector<std::string> texts,
                          std::string password = "pw-456") {
    RwkvTranslationApiTranslateRequest r;
    r.base_url = server.base_url();
    r.endpoint = "/v1/batch/completions";
    r.internal_token = "tok-123";
    r.body_password = std::move(password);
    r.timeout_ms = 5'000;
    r.source_texts = std::move(texts);
    return translate_rwkv_texts_with_api(r, platform::process_environment(), EndpointGuards{});
  }
};

TEST_F(DebugLogs, ReadsTheSwitchesByTheTruthyRule) {
  struct Case {
    const char* value;
    bool truthy;
  };
  const Case cases[] = {{" Yes ", true}, {"TRUE", true}, {"1", true}, {"on", true},      {"debug", true},
                        {"y", false},    {"2", false},   {"", false}, {"enable", false}, {"\xFF", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    env_.set("VELMORA_TEST_SWITCH", c.value);
    EXPECT_EQ(env_.flag("VELMORA_TEST_SWITCH"), c.truthy);
  }
  env_.unset("VELMORA_TEST_SWITCH");
  EXPECT_FALSE(env_.flag("VELMORA_TEST_SWITCH"));

  set_logs("yes", "");
  EXPECT_TRUE(rwkv_io_debug_enabled());
  EXPECT_TRUE(rwkv_performance_log_enabled());
  set_logs("", "on");
  EXPECT_FALSE(rwkv_io_debug_enabled());
  EXPECT_TRUE(rwkv_performance_log_enabled());
}

TEST_F(DebugLogs, StartUpRotatesFilesAndPrintsBanners) {
  set_logs("1", "");
  fs::create_directories(logs_dir());
  std::ofstream(perf_log()) << "old\n";
  std::ofstream(logs_dir() / kPerformancePrevFile) << "older\n";
  const std::string banners = init_logs();
  EXPECT_NE(banners.find("[rwkv-io-debug] enabled by VELMORA_RWKV_IO_DEBUG; writing full RWKV request bodies and "
                         "responses to " +
                         io_log().string() + " (secrets are redacted)\n"),
            std::string::npos)
      << banners;
  EXPECT_NE(
      banners.find("[rwkv-perf] enabled; writing privacy-safe RWKV timing summaries to " + perf_log().string() + "\n"),
      std::string::npos);
  EXPECT_EQ(read_file(logs_dir() / kPerformancePrevFile), "old\n");
  EXPECT_EQ(read_file(perf_log()), "");
  for (const fs::path& p : {io_log(), perf_log()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

TEST_F(DebugLogs, OnlyTheSwitchedLogsAreTouched) {
  set_logs("", "true");
  std::string banners = init_logs();
  EXPECT_EQ(banners.find("[rwkv-io-debug]"), std::string::npos);
  EXPECT_NE(banners.find("[rwkv-perf] enabled"), std::string::npos);
  EXPECT_FALSE(fs::exists(io_log()));
  EXPECT_TRUE(fs::exists(perf_log()));

  fs::remove_all(logs_dir());
  set_logs("", "");
  auto server = test::start_stand_in();
  banners = init_logs();
  EXPECT_EQ(banners, "");
  EXPECT_TRUE(translate(*server, {"a"}).ok);
  EXPECT_FALSE(fs::exists(logs_dir()));
}

TEST_F(DebugLogs, RecordsACallWithEverySecretMasked) {
  set_logs("on", "");
  init_logs();
  auto server = test::start_stand_in();
  // A leaky service echoes the token and the password into its reply.
  server->script({RwkvReplyScript{.echo_secrets = true}});
  const RwkvApiResult result = translate(*server, {"你好吗", "b"});
  ASSERT_TRUE(result.ok) << result.message;

  const std::string io_text = read_file(io_log());
  EXPECT_EQ(io_text.find("tok-123"), std::string::npos) << io_text;
  EXPECT_EQ(io_text.find("pw-456"), std::string::npos) << io_text;
  const auto io = records(io_log());
  ASSERT_EQ(io.size(), 1u);
  const json::Value& r = io[0];
  EXPECT_EQ(r.find("provider")->as_string(), "rwkv-lightning-contents");
  EXPECT_EQ(r.find("context")->as_string(), "lightning-adhoc");
  EXPECT_EQ(r.find("endpoint")->as_string(), server->base_url() + "/v1/batch/completions");
  EXPECT_EQ(r.find("sourceLang")->as_string(), "en");
  EXPECT_EQ(r.find("targetLang")->as_string(), "zh-CN");
  EXPECT_EQ(r.find("statusCode")->as_number().u, 200u);
  EXPECT_TRUE(r.find("error")->is_null());
  EXPECT_EQ(r.find("requestBody")->find("password")->as_string(), "[redacted]");
  EXPECT_EQ(r.find("inputs")->as_array()[0].as_string(), "English: 你好吗\n\nChinese:");
  EXPECT_NE(r.find("outputs")->as_array()[0].as_string().find("token=[redacted] password=[redacted]"),
            std::string::npos);
  EXPECT_NE(r.find("rawResponse")->as_string().find("[redacted]"), std::string::npos);

  const auto perf = records(perf_log());
  ASSERT_EQ(perf.size(), 1u);
  const std::string perf_text = read_lines(perf_log())[0];
  EXPECT_TRUE(perf_text.starts_with("{\"timestampMs\":")) << perf_text;
  EXPECT_NE(perf_text.find("\"provider\":\"rwkv-lightning-contents\",\"context\":\"lightning-adhoc\",\"endpoint\":"),
            std::string::npos);
  EXPECT_EQ(perf[0].find("batchSize")->as_number().u, 2u);
  EXPECT_EQ(perf[0].find("inputChars")->as_number().u, 4u);  // three Chinese characters count 3
  EXPECT_TRUE(perf[0].find("ok")->as_bool());
  for (const char* key : {"prepareRequestMs", "httpSendMs", "responseReadMs", "responseParseMs", "latencyMs"}) {
    EXPECT_TRUE(perf[0].find(key)->is_number()) << key;
  }
  struct stat st {};
  ASSERT_EQ(::stat(io_log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Every key of both records, in their order, with null where a value is missing.
TEST_F(DebugLogs, RecordsKeepTheirKeyOrderAndNulls) {
  set_logs("1", "");
  init_logs();
  env_.clock_reads(1234);
  RwkvIoDebugLogEntry full;
  full.provider = "llama-cpp";
  full.context = "run";
  full.endpoint = "http://user:secret@127.0.0.1:9/v1";
  full.source_lang = "en";
  full.target_lang = "zh-CN";
  full.status_code = 200;
  full.ok = true;
  full.request_body = json::Object{{"b", 1}, {"a", "x"}};
  full.inputs = {"one", "two"};
  full.outputs = {"一"};
  full.raw_response = "{}";
  append_rwkv_io_debug_log(full, env_);
  RwkvIoDebugLogEntry bare;
  bare.provider = "p";
  append_rwkv_io_debug_log(bare, env_);
  append_rwkv_performance_log(
      {.context = "run", .url = "http://127.0.0.1:9/v1", .source_lang = "en", .target_lang = "zh-CN"},
      std::vector<std::string>{"ab", "c"}, std::vector<std::string>{"你好"}, {.status_code = 200, .ok = true},
      {1, 2, 3, 4, 10}, env_);
  append_rwkv_performance_log({.url = "http://127.0.0.1:9/v1", .source_lang = "en", .target_lang = "zh-CN"}, {}, {},
                              {.error = "refused"}, {}, env_);
  EXPECT_EQ(
      read_lines(io_log()),
      (std::vector<std::string>{
          R"({"timestampMs":1234,"provider":"llama-cpp","context":"run","endpoint":"http://127.0.0.1:9/v1","sourceLang":"en","targetLang":"zh-CN","statusCode":200,"ok":true,"error":null,"requestBody":{"a":"x","b":1},"inputs":["one","two"],"outputs":["一"],"rawResponse":"{}"})",
          R"({"timestampMs":1234,"provider":"p","context":null,"endpoint":null,"sourceLang":null,"targetLang":null,"statusCode":null,"ok":false,"error":null,"requestBody":null,"inputs":[],"outputs":[],"rawResponse":null})"}));
  EXPECT_EQ(
      read_lines(perf_log()),
      (std::vector<std::string>{
          R"({"timestampMs":1234,"provider":"rwkv-lightning-contents","context":"run","endpoint":"http://127.0.0.1:9/v1","sourceLang":"en","targetLang":"zh-CN","batchSize":2,"inputChars":3,"outputChars":2,"statusCode":200,"ok":true,"error":null,"prepareRequestMs":1,"httpSendMs":2,"responseReadMs":3,"responseParseMs":4,"latencyMs":10})",
          R"({"timestampMs":1234,"provider":"rwkv-lightning-contents","context":null,"endpoint":"http://127.0.0.1:9/v1","sourceLang":"en","targetLang":"zh-CN","batchSize":0,"inputChars":0,"outputChars":0,"statusCode":null,"ok":false,"error":"refused","prepareRequestMs":0,"httpSendMs":0,"responseReadMs":0,"responseParseMs":0,"latencyMs":0})"}));
}

TEST_F(DebugLogs, KeepsAnEmptyPasswordAndLogsFailuresByOutcome) {
  set_logs("1", "");
  init_logs();
  auto server = test::start_stand_in();
  server->script({RwkvReplyScript{.status = 401, .body = "{\"error\":\"no\"}"}});
  EXPECT_FALSE(translate(*server, {"a"}, "").ok);
  const std::string base = server->base_url();
  server->stop();
  RwkvTranslationApiTranslateRequest dead;
  dead.base_url = base;
  dead.endpoint = "x";
  dead.timeout_ms = 1'000;
  dead.source_texts = {"a"};
  EXPECT_FALSE(translate_rwkv_texts_with_api(dead, platform::process_environment(), EndpointGuards{}).ok);

  // The HTTP error has its request record; the refused connection has only a timing record.
  const auto io = records(io_log());
  ASSERT_EQ(io.size(), 1u);
  EXPECT_EQ(io[0].find("error")->as_string(), "HTTP error");
  EXPECT_EQ(io[0].find("requestBody")->find("password")->as_string(), "");
  EXPECT_EQ(io[0].find("rawResponse")->as_string(), "{\"error\":\"no\"}");
  const auto perf = records(perf_log());
  ASSERT_EQ(perf.size(), 2u);
  EXPECT_EQ(perf[0].find("statusCode")->as_number().u, 401u);
  EXPECT_TRUE(perf[1].find("statusCode")->is_null());
  EXPECT_FALSE(perf[1].find("ok")->as_bool());
  EXPECT_TRUE(perf[1].find("error")->as_string().starts_with("request failed: "));
  EXPECT_EQ(perf[1].find("httpSendMs")->as_number().kind, json::Number::Kind::PosInt);
  EXPECT_EQ(perf[1].find("responseReadMs")->as_number().u, 0u);
}

TEST_F(DebugLogs, ProbeRecordsCarryTheProbeContext) {
  set_logs("1", "");
  init_logs();
  auto server = test::start_stand_in();
  RwkvTranslationApiProbeRequest probe;
  probe.base_url = server->base_url();
  probe.endpoint = "/v1/batch/completions";
  probe.timeout_ms = 5'000;
  EXPECT_TRUE(probe_rwkv_translation_api(probe, platform::process_environment(), EndpointGuards{}).ok);
  const auto io = records(io_log());
  ASSERT_EQ(io.size(), 1u);
  EXPECT_EQ(io[0].find("context")->as_string(), "lightning-probe");
  EXPECT_EQ(io[0].find("inputs")->as_array().size(), 2u);
  const auto perf = records(perf_log());
  ASSERT_EQ(perf.size(), 1u);
  EXPECT_EQ(perf[0].find("inputChars")->as_number().u, 131u);
}

TEST_F(DebugLogs, WithoutALogsFolderStartUpSaysSoAndCallsStillWork) {
  set_logs("1", "");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  const std::string banners = init_logs();
  EXPECT_NE(banners.find("[rwkv-io-debug] logs dir unavailable\n"), std::string::npos) << banners;
  EXPECT_NE(banners.find("[rwkv-perf] logs dir unavailable\n"), std::string::npos);
  auto server = test::start_stand_in();
  EXPECT_TRUE(translate(*server, {"a"}).ok);
  ::setenv("HOME", root_.c_str(), 1);
}

}  // namespace
}  // namespace velmora::rwkv_api
