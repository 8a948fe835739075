// The one-shot translation and probe commands of both chat providers, against the loopback
// stand-ins for a llama.cpp server and an RWKV batch-chat server.
#include "rwkv_providers/chat_one_shot.h"

#include <gtest/gtest.h>

#include "commands/command.h"
#include "peers/batch_chat_server/batch_chat_server.h"
#include "peers/llama_server/llama_server.h"
#include "rwkv_api/one_shot.h"
#include "rwkv_api/temp_home.h"
#include "rwkv_providers/commands.h"

namespace velmora::rwkv_providers {
namespace {

using peers::BatchChatServer;
using peers::LlamaServer;
using rwkv_api::RwkvApiResult;

// A result with no status, translations or preview, and a latency of 0.
RwkvApiResult answered(bool ok, std::string message) {
  RwkvApiResult r;
  r.ok = ok;
  r.message = std::move(message);
  return r;
}

// Starts one server of each kind for every test, so request counts and scripted replies begin
// fresh. A test builds its request from the base URL of the server it means to reach.
class ChatOneShot : public rwkv_api::test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto llama = LlamaServer::start();
    auto chat = BatchChatServer::start();
    // Both results are checked before they are dereferenced. A fatal failure in SetUp keeps
    // GoogleTest from running the test body, which would otherwise use null servers.
    ASSERT_TRUE(llama.has_value() && chat.has_value());
    llama_ = std::move(*llama);
    chat_ = std::move(*chat);
  }
  // Works for the translate and the probe requests of both providers, as it touches only the two
  // fields they share. Languages and texts keep the defaults of the type unless a test sets them.
  template <class R>
  R request(std::string base) const {
    R r;
    r.base_url = std::move(base);
    r.timeout_ms = 5'000;
    return r;
  }
  std::unique_ptr<LlamaServer> llama_;
  std::unique_ptr<BatchChatServer> chat_;
};

TEST_F(ChatOneShot, AnEmptyListAnswersAtOnceWithoutContactingAServer) {
  // The base URL is empty as well, so a success shows that the empty list is answered before the
  // address is used. Comparing the whole result also requires that no status code and no latency
  // are reported.
  const RwkvApiResult empty = answered(true, "没有需要翻译的文本。");
  EXPECT_EQ(translate_rwkv_llama_cpp_chat_texts(request<rwkv_api::RwkvLlamaCppChatTranslateRequest>(""), env_,
                                                rwkv_api::EndpointGuards{}),
            empty);
  EXPECT_EQ(translate_rwkv_mobile_batch_chat_texts(request<rwkv_api::RwkvMobileBatchChatTranslateRequest>(""),
                                                   platform::process_environment(), rwkv_api::EndpointGuards{}),
            empty);
}

TEST_F(ChatOneShot, DefaultsTheLanguagesAndKeepsAnEmptyTarget) {
  auto llama = request<rwkv_api::RwkvLlamaCppChatTranslateRequest>(llama_->base_url());
  // No language is set, so the prompt and the marks in the translations reveal the defaults,
  // English to Chinese.
  llama.source_texts = {"a", "b"};
  RwkvApiResult result = translate_rwkv_llama_cpp_chat_texts(llama, env_, rwkv_api::EndpointGuards{});
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.translations, (std::vector<std::string>{"[Chinese] a", "[Chinese] b"}));
  // "English: " is nine characters long. A request without a prompt becomes an empty string here
  // and fails the comparison instead of throwing.
  EXPECT_EQ(llama_->requests()[0].prompt.value_or("").substr(0, 9), "English: ");

  auto chat = request<rwkv_api::RwkvMobileBatchChatTranslateRequest>(chat_->base_url());
  chat.source_texts = {"a"};
  ASSERT_TRUE(
      translate_rwkv_mobile_batch_chat_texts(chat, platform::process_environment(), rwkv_api::EndpointGuards{}).ok);
  // This provider announces the languages as chat roles in a request of their own, so they are
  // read from there and not from a prompt.
  EXPECT_EQ(chat_->roles(), (std::pair<std::string, std::string>{"English", "Chinese"}));

  // An empty target is a given code outside the table: English here, Chinese for llama.cpp.
  chat.target_lang = "";
  result = translate_rwkv_mobile_batch_chat_texts(chat, platform::process_environment(), rwkv_api::EndpointGuards{});
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(chat_->roles(), (std::pair<std::string, std::string>{"English", "English"}));
  EXPECT_EQ(result.translations, (std::vector<std::string>{"[English] a"}));
  llama.target_lang = "";
  // Changing the source as well makes this request distinguishable from the first one, whose
  // prompt began with English.
  llama.source_lang = "ja";
  EXPECT_EQ(translate_rwkv_llama_cpp_chat_texts(llama, env_, rwkv_api::EndpointGuards{}).translations,
            (std::vector<std::string>{"[Chinese] a", "[Chinese] b"}));
  // The latest request is the one to look at, since the server still holds those of the first
  // call.
  EXPECT_EQ(llama_->requests().back().prompt.value_or("").substr(0, 10), "Japanese: ");
}

TEST_F(ChatOneShot, TenTextsGoInOneBatchChatRequestWhateverTheSupportedSizes) {
  // The server claims to support batches of 2 only. The one-shot command neither asks for the
  // supported sizes nor splits its list, so all ten texts still travel together.
  chat_->set_supported_sizes({2});
  auto chat = request<rwkv_api::RwkvMobileBatchChatTranslateRequest>(chat_->base_url());
  for (int i = 0; i < 10; ++i) chat.source_texts.push_back("t" + std::to_string(i));
  const RwkvApiResult result =
      translate_rwkv_mobile_batch_chat_texts(chat, platform::process_environment(), rwkv_api::EndpointGuards{});
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.translations.size(), 10u);
  EXPECT_TRUE(chat_->requests_to("/v1/batch/supported_batch_sizes").empty());
  ASSERT_EQ(chat_->requests_to("/v1/batch/chat").size(), 1u);
  EXPECT_EQ(chat_->requests_to("/v1/batch/chat")[0].contents.size(), 10u);
}

TEST_F(ChatOneShot, ARefusedRolesRequestStopsBeforeTheBatch) {
  // Two refusals are scripted, one for the translation and one for the probe below, because each
  // sends its own roles request.
  chat_->script_roles({{.status = 500, .body = "down"}, {.status = 500, .body = "down"}});
  auto chat = request<rwkv_api::RwkvMobileBatchChatTranslateRequest>(chat_->base_url());
  chat.source_texts = {"a"};
  const RwkvApiResult translated =
      translate_rwkv_mobile_batch_chat_texts(chat, platform::process_environment(), rwkv_api::EndpointGuards{});
  // Equality with a bare result means that the 500 appears only in the message, with the reply
  // body after it; the status field stays empty. The probe below reports it the same way.
  EXPECT_EQ(translated, answered(false, "/v1/chat/roles 返回 HTTP 500: down"));
  const RwkvApiResult probed =
      probe_rwkv_mobile_batch_chat(request<rwkv_api::RwkvMobileBatchChatProbeRequest>(chat_->base_url()),
                                   platform::process_environment(), rwkv_api::EndpointGuards{});
  EXPECT_FALSE(probed.ok);
  EXPECT_EQ(probed.status_code, std::nullopt);
  EXPECT_EQ(probed.message, "/v1/chat/roles 返回 HTTP 500: down");
  // Covers both calls: had either gone on after the refusal, a batch request would be recorded
  // here.
  EXPECT_TRUE(chat_->requests_to("/v1/batch/chat").empty());
}

TEST_F(ChatOneShot, ProbesSendTheTwoSentencesAndSayWhenTheyWorked) {
  const RwkvApiResult mobile =
      probe_rwkv_mobile_batch_chat(request<rwkv_api::RwkvMobileBatchChatProbeRequest>(chat_->base_url()),
                                   platform::process_environment(), rwkv_api::EndpointGuards{});
  ASSERT_TRUE(mobile.ok) << mobile.message;
  EXPECT_EQ(mobile.message, "RWKV 本地 /v1/batch/chat 探测成功。");
  EXPECT_EQ(mobile.status_code, 200);
  EXPECT_EQ(mobile.raw_response_preview, "");
  // The translations must come back in the order of the two probe sentences, each with the
  // server's language mark in front.
  EXPECT_EQ(mobile.translations, (std::vector<std::string>{"[Chinese] " + std::string(rwkv_api::kProbeSentences[0]),
                                                           "[Chinese] " + std::string(rwkv_api::kProbeSentences[1])}));

  const RwkvApiResult llama = probe_rwkv_llama_cpp_chat(
      request<rwkv_api::RwkvLlamaCppChatProbeRequest>(llama_->base_url()), env_, rwkv_api::EndpointGuards{});
  ASSERT_TRUE(llama.ok) << llama.message;
  EXPECT_EQ(llama.message, "llama.cpp 本地 /completion 探测成功。");
  // The completion endpoint takes one text per request, so two sentences mean two requests.
  EXPECT_EQ(llama_->request_count(), 2u);

  auto closed = LlamaServer::start();
  ASSERT_TRUE(closed.has_value());
  // The URL is read while the server still runs and used after it has stopped. That gives a
  // well-formed local address where the server no longer answers, so the probe fails while
  // connecting and not while checking the URL.
  const std::string closed_url = (*closed)->base_url();
  (*closed)->stop();
  const RwkvApiResult failed = probe_rwkv_llama_cpp_chat(request<rwkv_api::RwkvLlamaCppChatProbeRequest>(closed_url),
                                                         env_, rwkv_api::EndpointGuards{});
  EXPECT_FALSE(failed.ok);
  // Only the prefix is compared, because the rest of the message depends on the transport's own
  // error text.
  EXPECT_TRUE(failed.message.starts_with("llama.cpp HTTP 请求失败: ")) << failed.message;
}

TEST(ChatProviderCommands, RegistersAllSixCommandsOfTheTable) {
  commands::CommandRegistry registry;
  register_chat_provider_commands(registry);
  // The names are spelled out here instead of being taken from the code under test, so renaming or
  // dropping a command fails the test. No server is needed, as the commands are looked up but not
  // run.
  for (const char* name :
       {"start_rwkv_llama_cpp_chat_run", "translate_rwkv_llama_cpp_chat_texts", "probe_rwkv_llama_cpp_chat",
        "start_rwkv_mobile_batch_chat_run", "translate_rwkv_mobile_batch_chat_texts", "probe_rwkv_mobile_batch_chat"}) {
    const commands::CommandRow* found = registry.find(name);
    // Fatal, because the pointer is dereferenced in the next checks. The argument count is fatal
    // too, as it guards the access to the first argument.
    ASSERT_NE(found, nullptr) << name;
    ASSERT_EQ(found->args.size(), 1u) << name;
    EXPECT_TRUE(found->args[0].decoder) << name;
  }
}

}  // namespace
}  // namespace velmora::rwkv_providers
