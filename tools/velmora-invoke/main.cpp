// velmora-invoke: runs the program's commands without a desktop, for development and tests.
//
// Reads one request per line on standard input:  {"cmd": NAME, "args": VALUE}
// ("args" may be left out: an empty object). Each request is dispatched as the desktop shell
// would, and the next line is read only after it has answered, so answers come in request order,
// one line each, on standard output:
//   {"ok":VALUE}                     a JSON result
//   {"bytes":LENGTH,"sha256":HEX}    a bytes result
//   {"err":TEXT}                     the command's error text, an argument error, a declined
//                                    name ("Command NAME not found") or a malformed request line
// Events that commands emit are printed as they come: {"event":NAME,"payload":VALUE}.
// Blank lines are skipped. At the end of input the tool waits for running work, runs the
// program's exit clean-up (the managed runtime is stopped) and exits 0.
// Data folders come from XDG_DATA_HOME / HOME, as for the program; the tool holds the data
// folder's lock (refusing, exit 1, when another program has it).
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "commands/command.h"
#include "app/commands.h"
#include "commands/dispatcher.h"
#include "app/headless_shell.h"
#include "app/startup_lock.h"
#include "app/startup.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/sha256.h"

namespace {

using namespace velmora;

class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

std::string error_line(std::string_view text) {
  std::string out = "{\"err\":";
  json::append_escaped(out, text);
  out += '}';
  return out;
}

std::string answer_line(const app::CommandResult& result) {
  if (!result) return error_line(result.error());
  if (result->is_bytes()) {
    const auto& data = result->byte_data();
    return "{\"bytes\":" + std::to_string(data.size()) + ",\"sha256\":\"" + sha256::hex_digest(data) + "\"}";
  }
  return "{\"ok\":" + result->json_text() + "}";
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

int main() {
  Output output;
  app::HeadlessShell shell([&output](std::string_view event, const json::Value& payload) {
    std::string text = "{\"event\":";
    json::append_escaped(text, event);
    text += ",\"payload\":";
    text += json::to_string(payload);
    text += '}';
    output.line(text);
  });
  // One program per data folder, as for the desktop program.
  if (auto data_dir = shell.app_data_dir()) {
    if (auto held = app::hold_data_folder_lock(*data_dir); !held) {
      std::fprintf(stderr, "%s\n", held.error().c_str());
      shell.runtime().shutdown();
      return 1;
    }
    app::clean_up_interrupted_work(*data_dir);
  }
  app::CommandRegistry registry;
  app::register_all_commands(registry);
  app::Dispatcher dispatcher(shell, registry);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (is_blank(line)) continue;
    auto request = json::parse(line);
    if (!request) {
      output.line(error_line("malformed request: " + request.error()));
      continue;
    }
    const json::Value* cmd = request->find("cmd");
    if (!request->is_object() || cmd == nullptr || !cmd->is_string()) {
      output.line(error_line("malformed request: expected an object with a string \"cmd\""));
      continue;
    }
    const json::Value* args = request->find("args");
    std::promise<app::CommandResult> answered;
    std::future<app::CommandResult> answer = answered.get_future();
    app::Invocation invocation{
        cmd->as_string(), args != nullptr ? *args : json::Value(json::Object{}),
        app::AnswerChannel([&answered](app::CommandResult result) { answered.set_value(std::move(result)); })};
    if (!dispatcher.dispatch_ipc_command(std::move(invocation))) {
      output.line(error_line(app::command_not_found(cmd->as_string())));
      continue;
    }
    output.line(answer_line(answer.get()));
  }
  // As the program does at exit: a runtime it started must not outlive it.
  app::app_exit_cleanup(shell, 0);
  shell.runtime().shutdown();
  return 0;
}
