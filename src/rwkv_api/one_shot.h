// one_shot.h: one batch to the RWKV batch translation service outside any run: translating the
// caller's texts, and probing a configured service with two fixed English sentences. Neither
// touches a job, the run registry or a cancel flag; a failed call is answered inside the
// result, never as an error.
#pragma once

#include <array>
#include <string_view>

#include "platform/environment.h"
#include "rwkv_api/api_result.h"
#include "rwkv_api/endpoint_guard.h"
#include "rwkv_api/request_records.h"

namespace velmora::rwkv_api {

// Two sentences of narrative prose (69 and 62 characters, 11 words each), sent in this order
// by every provider's probe.
inline constexpr std::array<std::string_view, 2> kProbeSentences = {
    "Each evening the exhausted fisherman dragged his nets to the harbour.",
    "At dawn his daughter discovered a battered boat upon the sand.",
};

// Source "en" and target "zh-CN" unless given (an empty code is kept). An empty list answers at
// once, without a request: ok, no status, "没有需要翻译的文本。", latency 0.
// The request logs read `env`'s clock.
RwkvApiResult translate_rwkv_texts_with_api(const RwkvTranslationApiTranslateRequest& request,
                                            const platform::Environment& env, const EndpointGuards& guards);

// The probe sentences from "en" to "zh-CN"; on success "RWKV API 批量翻译探测成功。", and the
// masked preview of the reply whenever one was read.
RwkvApiResult probe_rwkv_translation_api(const RwkvTranslationApiProbeRequest& request,
                                         const platform::Environment& env, const EndpointGuards& guards);

}  // namespace velmora::rwkv_api
