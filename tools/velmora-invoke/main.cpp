// velmora-invoke: runs the program's commands without a desktop, for development and tests.
//
// Usage: velmora-invoke [--concurrent]
//        velmora-invoke --describe
//
// Reads one request per line on standard input:  {"cmd": NAME, "args": VALUE, "id": ID}
// ("args" may be left out: an empty object; "id", any JSON value, may be left out too). Each
// request is dispatched as the desktop shell would. Answers are one line each on standard output:
//   {"ok":VALUE}                     a JSON result
//   {"bytes":LENGTH,"sha256":HEX}    a bytes result
//   {"err":TEXT}                     the command's error text (its code is not printed), an
//                                    argument error, a declined name ("Command NAME not found")
//                                    or a malformed request line
// An answer to a request with an "id" starts with it: {"id":ID,"ok":VALUE}.
//
// By default the next line is read only after the request has answered, so answers come in
// request order. With --concurrent the next line is read as soon as the request is dispatched:
// task commands run on the async run time and answer when they finish, in any order, so a test
// can start a run, poll it and cancel it while it is in flight; serial commands answer in the
// order they were read, among themselves; sync commands still answer before the next line is
// read, as on the desktop shell's event loop. A request without an "id" is then tagged with its
// line number (counting from 1, blank lines included).
//
// --describe prints the command surface as JSON (commands, argument shapes, record field tables
// and event names; see commands/command_description.h) and exits 0 without touching a data
// folder. The build generates the front end's typed bridge from it (tools/bridge-gen).
//
// Events that commands emit are printed as they come: {"event":NAME,"payload":VALUE}.
// A request line that gives one of its members twice is refused whole ("malformed request:
// duplicate field `cmd`"); a key repeated inside "args" fails the argument that holds it.
// Blank lines are skipped. At the end of input the tool waits for every answer and running work,
// runs the program's exit clean-up (the managed runtime is stopped) and exits 0 (2 for an
// unknown option; --help prints the usage). Data folders come from XDG_DATA_HOME / HOME, as for
// the program; the tool holds the data folder's lock (refusing, exit 1, when another program has
// it).
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/command.h"
#include "commands/command_description.h"
#include "app/commands.h"
#include "commands/dispatcher.h"
#include "app/headless_shell.h"
#include "app/startup_lock.h"
#include "app/startup.h"
#include "commands/process_log.h"
#include "pdf_pages/repair.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/sha256.h"
#include "rwkv_api/debug_logs.h"
#include "velmora_jobs/store/app_store.h"

namespace {

using namespace velmora;

constexpr const char* kUsage =
    "usage: velmora-invoke [--concurrent]\n"
    "       velmora-invoke --describe\n"
    "\n"
    "Runs one request per line of standard input, {\"cmd\": NAME, \"args\": VALUE, \"id\": ID}\n"
    "(\"args\" and \"id\" optional), and prints one answer line each: {\"ok\":VALUE},\n"
    "{\"bytes\":LENGTH,\"sha256\":HEX} or {\"err\":TEXT}, led by \"id\":ID when the request had one.\n"
    "Events print as {\"event\":NAME,\"payload\":VALUE}.\n"
    "\n"
    "  --concurrent  read the next request as soon as one is dispatched: task commands answer\n"
    "                when they finish, in any order; serial commands in the order they were\n"
    "                read; sync commands before the next line is read. A request without an\n"
    "                id is tagged with its line number.\n"
    "  --describe    print the commands, their arguments, the records and the events as JSON.\n"
    "  --help        this text.\n";

class Output {
 public:
  void line(const std::string& text) { line({text}); }
  // One line from its pieces, written as they are (an answer can be a large list).
  void line(std::initializer_list<std::string_view> pieces) {
    std::lock_guard lock(mutex_);
    for (std::string_view piece : pieces) std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// "{" and the id member when there is one.
std::string line_start(const std::optional<std::string>& id) { return id ? "{\"id\":" + *id + "," : "{"; }

std::string error_line(std::string_view text, const std::optional<std::string>& id = std::nullopt) {
  std::string out = line_start(id) + "\"err\":";
  json::append_escaped(out, text);
  out += '}';
  return out;
}

void write_answer(Output& output, const commands::CommandResult& result, const std::optional<std::string>& id) {
  if (!result) return output.line(error_line(result.error().message, id));
  if (result->is_bytes()) {
    const auto& data = result->byte_data();
    return output.line(line_start(id) + "\"bytes\":" + std::to_string(data.size()) + ",\"sha256\":\"" +
                       sha256::hex_digest(data) + "\"}");
  }
  // The JSON text is written where it lies, not copied into the line.
  const std::string start = line_start(id) + "\"ok\":";
  output.line({start, result->json_text(), "}"});
}

// Answers still to come in concurrent mode.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) changed_.notify_all();
  }
  void wait_for_none() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// The next line of `in` into `line`, false at the end of input. A line longer than `limit` is
// not kept: it is read through to its end, and `line` holds only its first limit + 1 bytes, so
// a huge request costs no more memory than that before the reader refuses it.
bool read_line_bounded(std::istream& in, std::string& line, std::size_t limit) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  bool any = false;
  for (int c = buf->sbumpc(); c != std::char_traits<char>::eof(); c = buf->sbumpc()) {
    any = true;
    if (c == '\n') return true;
    if (line.size() <= limit) line.push_back(static_cast<char>(c));
  }
  return any;
}

}  // namespace

int main(int argc, char** argv) {
  bool concurrent = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--concurrent") {
      concurrent = true;
    } else if (arg == "--describe" && argc == 2) {
      commands::CommandRegistry registry;
      app::register_all_commands(registry);
      const std::string text = commands::describe_command_surface(registry);
      std::fwrite(text.data(), 1, text.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  Output output;
  Outstanding outstanding;
  app::HeadlessShell shell;
  // The request and timing logs follow this process's switches, as in the desktop program.
  rwkv_api::load_rwkv_log_switches(shell.environment());
  // Payloads as emitted, in their records' key order.
  shell.set_text_event_sink([&output](std::string_view event, std::string_view payload) {
    std::string text = "{\"event\":";
    json::append_escaped(text, event);
    text += ",\"payload\":";
    text += payload;
    text += '}';
    output.line(text);
  });
  // One program per data folder, as for the desktop program.
  if (auto data_dir = shell.app_data_dir()) {
    if (auto held = app::hold_data_folder_lock(*data_dir); !held) {
      commands::log_line(held.error());
      shell.worker_pools().shutdown();
      return 1;
    }
    app::clean_up_interrupted_work(*data_dir, shell.app_local_data_dir().value_or(*data_dir), jobs::app_store(shell));
  }
  commands::CommandRegistry registry;
  app::register_all_commands(registry);
  commands::Dispatcher dispatcher(shell, registry);
  // As the program does at start: pages a killed program left uncompressed, once.
  pdf_pages::resume_page_compressions(shell);

  std::string line;
  std::uint64_t line_number = 0;
  while (read_line_bounded(std::cin, line, commands::kMaxRequestBytes)) {
    ++line_number;
    if (is_blank(line)) continue;
    // A member given twice (two "cmd"s) refuses the line; keys repeated in "args" go with the
    // invocation, for the dispatcher to refuse.
    auto read = commands::read_request_text(line, "args");
    if (!read) {
      output.line(error_line("malformed request: " + read.error()));
      continue;
    }
    const json::Value* request = &read->value;
    const json::Value* cmd = request->find("cmd");
    if (!request->is_object() || cmd == nullptr || !cmd->is_string()) {
      output.line(error_line("malformed request: expected an object with a string \"cmd\""));
      continue;
    }
    std::optional<std::string> id;
    if (const json::Value* given = request->find("id")) {
      id = json::to_string(*given);
    } else if (concurrent) {
      id = std::to_string(line_number);
    }
    const json::Value* args = request->find("args");
    json::Value payload = args != nullptr ? *args : json::Value(json::Object{});
    std::vector<json::KeyPath> repeated = std::move(read->repeated_argument_keys);

    if (concurrent) {
      outstanding.add();
      commands::Invocation invocation{
          cmd->as_string(), std::move(payload),
          commands::AnswerChannel([&output, &outstanding, id](commands::CommandResult result) {
            write_answer(output, result, id);
            outstanding.done();
          }),
          std::move(repeated)};
      if (!dispatcher.dispatch_ipc_command(std::move(invocation))) {
        output.line(error_line(commands::command_not_found(cmd->as_string()).message, id));
        outstanding.done();
      }
      continue;
    }
    std::promise<commands::CommandResult> answered;
    std::future<commands::CommandResult> answer = answered.get_future();
    commands::Invocation invocation{
        cmd->as_string(), std::move(payload),
        commands::AnswerChannel([&answered](commands::CommandResult result) { answered.set_value(std::move(result)); }),
        std::move(repeated)};
    if (!dispatcher.dispatch_ipc_command(std::move(invocation))) {
      output.line(error_line(commands::command_not_found(cmd->as_string()).message, id));
      continue;
    }
    write_answer(output, answer.get(), id);
  }
  outstanding.wait_for_none();
  // As the program does at exit: a runtime it started must not outlive it.
  app::app_exit_cleanup(shell, 0);
  shell.worker_pools().shutdown();
  return 0;
}
