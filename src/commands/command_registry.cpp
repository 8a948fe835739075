// command_registry.cpp: the rows every subsystem registered, checked as they come in.
// A bad row is a programming error found at start-up, so it aborts with the reason.
#include <cstdlib>
#include <string>

#include "commands/command.h"
#include "commands/process_log.h"

namespace velmora::commands {

Answer Answer::raw_json(std::string text) { return Answer{std::move(text)}; }
// Takes a share in the text, so the answer and another holder of the pointer use one string
// instead of two.
Answer Answer::shared_json(std::shared_ptr<const std::string> text) { return Answer{std::move(text)}; }
namespace {

// The reason is logged first because abort does not return and runs no destructors.
[[noreturn]] void registration_fault(std::string_view name, const std::string& why) {
  log_line("command registration `" + std::string(name) + "`: " + why);
  std::abort();
}

// The loop alone would accept an empty name, so that case is refused first. "load_job2" passes,
// while "Load" and "load-job" fail.
bool is_command_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

void CommandArgs::misread(std::string_view key, std::string_view why) {
  log_line("command argument `" + std::string(key) + "` " + std::string(why));
  std::abort();
}

std::string_view arg_kind_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::String: return "string";
    case ArgKind::OptString: return "opt_string";
    case ArgKind::U32: return "u32";
    case ArgKind::OptU64: return "opt_u64";
    case ArgKind::OptBool: return "opt_bool";
    case ArgKind::OptStrings: return "opt_strings";
    case ArgKind::RecordList: return "record_list";
    case ArgKind::Record: return "record";
    case ArgKind::OptRecord: return "opt_record";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks its text.
  return {};
}

std::string_view run_mode_text(RunMode mode) {
  switch (mode) {
    case RunMode::Sync: return "sync";
    case RunMode::Serial: return "serial";
    case RunMode::Task: return "task";
  }
  return {};
}

AppHandle& CommandContext::app() const {
  if (!row_.takes_app) {
    log_line("command `" + std::string(row_.name) + "` asked for the application handle, which its row does not take");
    std::abort();
  }
  return app_;
}

// Keys match by address, not by type name: the row must point at the very key object the caller
// asks with.
bool CommandContext::declares(const StateKeyBase& key) const {
  for (const StateParam& state : row_.states) {
    if (state.key == &key) return true;
  }
  return false;
}

void CommandContext::refuse_state(const StateKeyBase& key) const {
  log_line("command `" + std::string(row_.name) + "` asked for the state `" + std::string(key.type_name()) +
           "`, which its row does not declare");
  std::abort();
}

void StateStore::missing(const StateKeyBase& key) {
  log_line("state `" + std::string(key.type_name()) + "` is not in the store");
  std::abort();
}

const ArgSpec* find_arg(const CommandRow& row, std::string_view key) {
  for (const ArgSpec& arg : row.args) {
    if (arg.key == key) return &arg;
  }
  return nullptr;
}

// A failed check aborts, so a row is stored only after passing them all, and the list and the name
// index gain it together.
void CommandRegistry::add(CommandRow row) {
  const std::string_view name = row.name;
  if (!is_command_name(name)) registration_fault(name, "not a command name");
  if (by_name_.contains(name)) registration_fault(name, "registered twice");
  if (!row.handler) registration_fault(name, "no handler");
  for (const StateParam& state : row.states) {
    if (state.key == nullptr) registration_fault(name, "a state without a key");
  }
  for (const ArgSpec& arg : row.args) {
    const std::string key(arg.key);
    // Kind and decoder must agree in both directions: a record kind needs a decoder, and another
    // kind must not have one.
    if (is_record_kind(arg.kind) && !arg.decoder) {
      registration_fault(name, "no decoder for the record argument `" + key + "`");
    }
    if (!is_record_kind(arg.kind) && arg.decoder) {
      registration_fault(name, "a decoder for `" + key + "`, which is not a record argument");
    }
    // The lookup gives the first argument with this key. With the keys jobId, name, jobId, the
    // third one finds the first element, whose address differs, so the repeat is caught.
    if (find_arg(row, arg.key) != &arg) registration_fault(name, "the argument `" + key + "` twice");
  }
  // The index keeps this address, so rows_ must not move its elements as it grows. The name is
  // read from kept because row has been moved from.
  const CommandRow& kept = rows_.emplace_back(std::move(row));
  by_name_.emplace(std::string(kept.name), &kept);
}

void CommandRegistry::add_event(EventSpec event) {
  for (const EventSpec& known : events_) {
    if (known.name == event.name) registration_fault(event.name, "event declared twice");
  }
  events_.push_back(event);
}

const CommandRow* CommandRegistry::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

}  // namespace velmora::commands
