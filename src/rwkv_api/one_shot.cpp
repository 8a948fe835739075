/*
 * Fills a LightningCall from a command's request record and sends it as a single batch, either
 * with the caller's texts or with the fixed probe sentences. The call holds views of the request
 * and of local strings, so all of them must stay alive until the client function returns.
 */
#include "rwkv_api/one_shot.h"

#include <string>
#include <vector>

#include "rwkv_api/lightning_client.h"

namespace velmora::rwkv_api {

RwkvApiResult translate_rwkv_texts_with_api(const RwkvTranslationApiTranslateRequest& r,
                                            const platform::Environment& env, const EndpointGuards& guards) {
  if (r.source_texts.empty()) {
    RwkvApiResult empty;
    empty.ok = true;
    empty.message = "没有需要翻译的文本。";
    return empty;
  }
  // The defaults need named strings, because the call only keeps views; a temporary would be gone
  // before the request is sent.
  const std::string source = r.source_lang.value_or("en");
  const std::string target = r.target_lang.value_or("zh-CN");
  // No cancel flag is passed, so the caller waits until the call ends by itself. All texts go out
  // in one request, however many there are.
  return send_rwkv_api_batch(LightningCall{.base_url = r.base_url,
                                           .endpoint = r.endpoint,
                                           .internal_token = r.internal_token,
                                           .body_password = r.body_password,
                                           .source_lang = source,
                                           .target_lang = target,
                                           .texts = r.source_texts,
                                           .timeout_ms = r.timeout_ms,
                                           .log_context = "lightning-adhoc",
                                           .environment = &env,
                                           .guards = guards});
}

RwkvApiResult probe_rwkv_translation_api(const RwkvTranslationApiProbeRequest& r, const platform::Environment& env,
                                         const EndpointGuards& guards) {
  // The call wants a span of std::string while the sentences are string views, hence this copy,
  // which must outlive the call.
  const std::vector<std::string> texts(kProbeSentences.begin(), kProbeSentences.end());
  return probe_rwkv_api_batch(LightningCall{.base_url = r.base_url,
                                            .endpoint = r.endpoint,
                                            .internal_token = r.internal_token,
                                            .body_password = r.body_password,
                                            .source_lang = "en",
                                            .target_lang = "zh-CN",
                                            .texts = texts,
                                            .timeout_ms = r.timeout_ms,
                                            .log_context = "lightning-probe",
                                            .environment = &env,
                                            .guards = guards});
}

}  // namespace velmora::rwkv_api
