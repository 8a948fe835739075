// worker_event.h: one line of the engine worker's protocol output, read into `WorkerEvent`.
//
// Only `event` is required; every other field is optional, and absent and null mean the same.
// Keys are matched exactly; unknown keys (`stage`, `status`, `details`, `resultCount`, ...) are
// skipped at every level. A repeated key, a value of the wrong type anywhere (a fraction or a
// negative where a count is expected, a string for a number), a broken nested record, a line
// that is not one object, or text after the object makes the whole line unreadable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"
#include "platform/json/value.h"
#include "pdf_pages/worker_exchange.h"

namespace velmora::managed_pdf2zh {

struct WorkerEvent {
  std::optional<std::string> id;
  std::string event;
  std::optional<std::string> message;
  std::optional<std::uint64_t> import_ms;
  std::optional<bool> mps;
  std::optional<std::string> mps_reason;
  std::optional<std::uint64_t> yolo_warmup_ms;
  std::optional<std::string> yolo_warmup_status;
  std::optional<std::string> yolo_warmup_device;
  std::optional<std::string> yolo_warmup_reason;
  std::optional<json::Value> capabilities;  // held as read; checked by the start
  std::optional<pdf_pages::PreparedPdfRun> prepared_run;
  std::optional<std::vector<pdf_pages::PdfTranslationUnit>> units;
  std::optional<bool> cache_hit;
  std::optional<std::string> cache_tier;
  std::optional<pdf_pages::PdfPrepareTimings> timings_ms;
  std::optional<std::vector<std::string>> cached_owner_keys;
  std::optional<pdf_pages::PdfPageResult> page_result;
  std::optional<std::uint32_t> step;
  std::optional<std::uint32_t> total_steps;
  std::optional<std::string> label;
};

// One protocol line (without its line break) as a `WorkerEvent`, or the reader's message, which
// names the record it expected ("struct WorkerEvent", "struct PdfPageResult", ...).
[[nodiscard]] std::expected<WorkerEvent, std::string> parse_worker_event(std::string_view line);

}  // namespace velmora::managed_pdf2zh

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::WorkerEvent> {
  using T = velmora::managed_pdf2zh::WorkerEvent;
  static constexpr std::string_view name = "WorkerEvent";
  static constexpr auto fields = std::make_tuple(
      optional("id", &T::id), required("event", &T::event), optional("message", &T::message),
      optional("importMs", &T::import_ms), optional("mps", &T::mps), optional("mpsReason", &T::mps_reason),
      optional("yoloWarmupMs", &T::yolo_warmup_ms), optional("yoloWarmupStatus", &T::yolo_warmup_status),
      optional("yoloWarmupDevice", &T::yolo_warmup_device), optional("yoloWarmupReason", &T::yolo_warmup_reason),
      optional("capabilities", &T::capabilities), optional("preparedRun", &T::prepared_run),
      optional("units", &T::units), optional("cacheHit", &T::cache_hit), optional("cacheTier", &T::cache_tier),
      optional("timingsMs", &T::timings_ms), optional("cachedOwnerKeys", &T::cached_owner_keys),
      optional("pageResult", &T::page_result), optional("step", &T::step), optional("totalSteps", &T::total_steps),
      optional("label", &T::label));
};
