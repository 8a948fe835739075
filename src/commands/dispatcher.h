// dispatcher.h: the one entry from the front end into the core.
//
// The shell hands every invocation (a command name, its JSON arguments or a bytes payload, and a
// one-shot answer channel) to `Dispatcher::dispatch_ipc_command` on its event-loop thread. The
// dispatcher finds the name among the registry's rows, reads the row's parameters in order (shared
// states, then keyed arguments by their kinds), runs the registered handler and answers its
// result or its failure unchanged. Sync commands do all of this on the calling thread; task
// commands move the whole invocation into a task on the async run time and read it there;
// serial commands move it into the dispatcher's one strand, which runs them one at a time on a
// run-time thread in the order they were dispatched, so their answers keep that order. The
// strand's queue is the dispatcher's only state.
//
// Reading one keyed argument (a non-object payload counts as having no members):
//   string / u32 / record / list of records: absent is "command NAME missing required key KEY";
//   optional kinds: absent or null is none;
//   a value of another JSON type: "invalid type: <found>, expected <wanted>";
//   a negative or too large integer: "invalid value: integer `<n>`, expected u32|u64";
//   records: the row's decoder's own text;
//   a key repeated in the argument text, the argument's own or one that a record reads at any
//   depth (its fields, the fields of records in a list or inside it): "duplicate field `KEY`";
//   a bytes payload: "command NAME expected a value for key KEY but the IPC call used a bytes payload".
// The cause is answered as "invalid args `KEY` for command `NAME`: " + cause, coded
// invalid-arguments, and nothing runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/app_handle.h"
#include "commands/command.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace velmora::commands {

// Takes exactly one answer for an invocation and hands it to the shell: a JSON text or bytes on
// success, the failure (which the shell sends as its JSON object) otherwise. Move-only.
class AnswerChannel {
 public:
  using Deliver = std::function<void(CommandResult)>;

  AnswerChannel() = default;
  explicit AnswerChannel(Deliver deliver) : deliver_(std::move(deliver)) {}
  AnswerChannel(AnswerChannel&&) noexcept = default;
  AnswerChannel& operator=(AnswerChannel&&) noexcept = default;
  AnswerChannel(const AnswerChannel&) = delete;
  AnswerChannel& operator=(const AnswerChannel&) = delete;

  // Delivers `result`. Only the first call delivers; later ones are dropped.
  void answer(CommandResult result);
  bool answered() const { return !deliver_; }

 private:
  Deliver deliver_;
};

// The arguments as the page sent them: a JSON value (normally an object) or raw bytes.
using Payload = std::variant<json::Value, std::vector<std::uint8_t>>;

// One request as the desktop shell and velmora-invoke receive it: a JSON value (an object whose
// members name the command and carry its arguments under `args_key`), and the keys repeated
// under that member, for the invocation to refuse. A member of the request itself given twice
// refuses the whole text ("duplicate field `cmd`"): which one counts would be a guess, and a
// request reading list_velmora_jobs one way and clear_velmora_local_data the other must not
// run either. A text longer than kMaxRequestBytes is refused unread ("request too large: <n>
// bytes, at most <limit>"): parsing costs many times its size in memory. The bound leaves room
// for the largest legitimate request, a save that carries every segment and translation of a
// document at the import limit. Other failures are the JSON reader's text.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;
struct RequestText {
  json::Value value;
  std::vector<json::KeyPath> repeated_argument_keys;
};
std::expected<RequestText, std::string> read_request_text(std::string_view text, std::string_view args_key);

struct Invocation {
  std::string name;
  Payload payload;
  AnswerChannel answer;
  // Keys the argument text gave twice (RequestText::repeated_argument_keys), which the parsed
  // payload holds once: an argument's own key, or a key its record reads, among them is refused.
  std::vector<json::KeyPath> repeated_keys{};
};

class Dispatcher {
 public:
  // `app` and `registry` must outlive every task started here: shut the run time down before
  // destroying them.
  Dispatcher(AppHandle& app, const CommandRegistry& registry);
  ~Dispatcher();

  // True when the name is a registered command: by then a sync command has answered and a task
  // or serial command has been started or queued and will answer from its thread. False for
  // any other name, without answering and without reading the payload; the shell then answers
  // command_not_found(name).
  bool dispatch_ipc_command(Invocation invocation) const;

 private:
  class Strand;
  AppHandle& app_;
  const CommandRegistry& registry_;
  // Shared with the run-time task that drains it, which may outlive the dispatcher.
  std::shared_ptr<Strand> serial_;
};

// The shell's answer to a declined name: "Command " + name + " not found", coded
// command-not-found with the name as its detail.
CommandError command_not_found(std::string_view name);

}  // namespace velmora::commands
