// command_error.h: how a command fails: a closed code the window decides on, the core's text
// that the window shows, and a detail where one helps (the name of a command that is missing).
//
// The codes are listed once, below; describe (command_description.h) hands the list to the
// front end's generated bridge as a closed union, so the window's switch and this list cannot
// drift apart. A failure given as a bare text is the generic code: a code is set only where
// the window tells that failure apart from the others.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::commands {

// X(Enumerator, "wire text"): every failure kind the window tells apart, in describe's order.
//   generic                 anything the window only shows
//   command-not-found       this build has no such command; detail: its name
//   command-not-allowed     this window may not run it; detail: its name
//   invalid-arguments       the arguments did not read; nothing ran
//   cancelled               stopped because it was asked to stop
//   run-not-found           no text run has that id (yet)
//   pdf-run-busy            another PDF translation holds the one slot
//   run-interrupted         a run the program's exit cut off (a run record's last error)
//   pack-source-unknown     nowhere known to download the runtime pack from
//   model-source-unknown    nowhere known to download the model from
//   source-needed           a local file the options name is not there
//   update-service-missing  this build names no update service
//   service-refused         the service turned down what the settings ask of it (401, 403,
//                           404, 405, 413); detail: the status
#define VELMORA_ERROR_CODES(X)                      \
  X(Generic, "generic")                             \
  X(CommandNotFound, "command-not-found")           \
  X(CommandNotAllowed, "command-not-allowed")       \
  X(InvalidArguments, "invalid-arguments")          \
  X(Cancelled, "cancelled")                         \
  X(RunNotFound, "run-not-found")                   \
  X(PdfRunBusy, "pdf-run-busy")                     \
  X(RunInterrupted, "run-interrupted")              \
  X(PackSourceUnknown, "pack-source-unknown")       \
  X(ModelSourceUnknown, "model-source-unknown")     \
  X(SourceNeeded, "source-needed")                  \
  X(UpdateServiceMissing, "update-service-missing") \
  X(ServiceRefused, "service-refused")

enum class ErrorCode : std::uint8_t {
#define VELMORA_ERROR_CODE_ENUMERATOR(name, text) name,
  VELMORA_ERROR_CODES(VELMORA_ERROR_CODE_ENUMERATOR)
#undef VELMORA_ERROR_CODE_ENUMERATOR
};

// The code's wire text ("pdf-run-busy").
std::string_view error_code_text(ErrorCode code);

// Every code's wire text, in the order of the list.
inline constexpr std::string_view kErrorCodeTexts[] = {
#define VELMORA_ERROR_CODE_TEXT(name, text) text,
    VELMORA_ERROR_CODES(VELMORA_ERROR_CODE_TEXT)
#undef VELMORA_ERROR_CODE_TEXT
};

struct CommandError {
  ErrorCode code = ErrorCode::Generic;
  std::string message;                // the core's text, shown as it stands
  std::optional<std::string> detail{};  // what the code is about, where the text does not say it

  // A bare text is the generic code, so an operation's `std::expected<T, std::string>` answers
  // as it is.
  CommandError(std::string text) : message(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  CommandError(const char* text) : message(text) {}             // NOLINT(google-explicit-constructor)
  CommandError(ErrorCode c, std::string text, std::optional<std::string> d = std::nullopt)
      : code(c), message(std::move(text)), detail(std::move(d)) {}

  bool operator==(const CommandError&) const = default;
};

// The failure as the page receives it: {"code":..., "message":..., "detail":...}, `detail` only
// when there is one.
std::string command_error_json(const CommandError& error);

// The text, after its code unless generic ("[cancelled] 已取消"): for logs and test reports.
std::ostream& operator<<(std::ostream& out, const CommandError& error);

}  // namespace velmora::commands
