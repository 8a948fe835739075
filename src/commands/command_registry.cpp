// command_registry.cpp: the handlers that have landed, checked against the command table.
// A bad registration is a programming error found at start-up, so it aborts with the reason.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/command.h"
#include "commands/command_table.h"

namespace velmora::app {

Answer Answer::raw_json(std::string text) { return Answer{std::move(text)}; }
namespace {

[[noreturn]] void registration_fault(std::string_view name, const std::string& why) {
  std::fprintf(stderr, "command registration `%.*s`: %s\n", static_cast<int>(name.size()), name.data(),
               why.c_str());
  std::abort();
}

}  // namespace

void CommandArgs::misread(std::string_view key, std::string_view why) {
  std::fprintf(stderr, "command argument `%.*s` %.*s\n", static_cast<int>(key.size()), key.data(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

void CommandRegistry::add(CommandRegistration registration) {
  const std::string_view name = registration.name;
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) registration_fault(name, "not a command of the table");
  if (handlers_.contains(name)) registration_fault(name, "registered twice");
  if (!registration.handler) registration_fault(name, "no handler");
  for (auto& [key, decoder] : registration.decoders) {
    const ArgSpec* arg = find_arg(*spec, key);
    if (arg == nullptr || !is_record_kind(arg->kind)) {
      registration_fault(name, "a decoder for `" + std::string(key) + "`, which is not a record argument");
    }
    if (!decoder) registration_fault(name, "an empty decoder for `" + std::string(key) + "`");
    key = arg->key;
  }
  for (const ArgSpec& arg : spec->args) {
    if (!is_record_kind(arg.kind)) continue;
    bool found = false;
    for (const auto& entry : registration.decoders) found = found || entry.first == arg.key;
    if (!found) registration_fault(name, "no decoder for the record argument `" + std::string(arg.key) + "`");
  }
  // The table's own names outlive any caller's strings.
  registration.name = spec->name;
  handlers_.emplace(std::string(spec->name), std::move(registration));
}

const CommandRegistration* CommandRegistry::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

}  // namespace velmora::app
