// preparse.h: preparing, ahead of any translation, the first page window that a translation of
// the same selection would prepare, so that the run finds it in the worker's memory or the
// job's layout cache. It stays out of the way: it does nothing while a run holds the slot,
// never takes the slot, and writes no page state, run record or profile.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_handle.h"
#include "platform/json/value.h"
#include "pdf_pages/cancel_state.h"

namespace velmora::pdf_runs {

// {"reason":"translation-active","status":"skipped"} while a run holds the slot; else the
// prepared window's answer, or the error text.
[[nodiscard]] std::expected<json::Value, std::string> run_pdf_preparse(
    commands::AppHandle& app, pdf_pages::PdfTranslationCancelState& slot, std::string_view job_id,
    std::string_view page_selection, std::string_view target_lang, const std::optional<std::string>& provider_id,
    const std::optional<std::string>& source_lang);

// The first pages of the selection, as many as one chunk of the provider holds.
[[nodiscard]] std::vector<std::uint32_t> chunk_pdf_pages(const std::vector<std::uint32_t>& selected,
                                                         const std::optional<std::string>& provider_id,
                                                         const platform::Environment& env);

}  // namespace velmora::pdf_runs
