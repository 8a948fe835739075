// text_run.h: a text translation run over the RWKV batch translation service.
//
// Translates the asked-for segments of one job into one translation file, one batch after the
// other, rewriting the translation file after every change and reporting to the run's registry
// entry, which the front end polls and may stop. Answers when the run has ended, with its final
// snapshot; the first failed batch ends the run as failed (an answer, not an error). An error
// text is answered only for a refused request, a failed read or write, or a failed registry
// operation; once the run is registered, such an error marks its entry failed first, so that
// a polling front end never sees "running" forever.
#pragma once

#include <expected>
#include <string>

#include "commands/app_handle.h"
#include "rwkv_api/request_records.h"
#include "rwkv_api/run_registry.h"

namespace velmora::rwkv_api {

std::expected<RwkvTranslationRunSnapshot, std::string> start_rwkv_translation_run(
    const app::AppHandle& app, RwkvTranslationRunRegistry& registry, const RwkvTranslationRunStartRequest& request);

}  // namespace velmora::rwkv_api
