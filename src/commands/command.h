// command.h: what a command handler sees, and how a subsystem registers its handlers.
//
// The command table (command_table.h) is data: every command's name, mode, shared states and
// argument keys with their kinds. A subsystem registers a handler for each of its commands; the
// dispatcher reads the arguments by the row's kinds (records through the decoders the
// registration supplies), so a handler only ever sees arguments that have been read.
// A name in the table without a registered handler is declined like an unknown name.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/app_handle.h"
#include "platform/json/record.h"
#include "platform/json/value.h"

namespace velmora::app {

// A command's success answer: compact JSON text, or raw bytes for the three byte commands.
struct Answer {
  std::variant<std::string, std::vector<std::uint8_t>> body;

  static Answer null() { return Answer{std::string("null")}; }
  static Answer bytes(std::vector<std::uint8_t> data) { return Answer{std::move(data)}; }
  // Out of line: inlined into handlers, g++ 12 reports a false -Wfree-nonheap-object in the
  // variant's destructor.
  static Answer raw_json(std::string text);
  // Any type with a json::Codec: records, lists, strings, integers, booleans, optional values.
  template <class T>
  static Answer json(const T& value) {
    return raw_json(json::write_text(value, json::Style::Compact));
  }

  bool is_bytes() const { return body.index() == 1; }
  const std::string& json_text() const { return std::get<0>(body); }
  const std::vector<std::uint8_t>& byte_data() const { return std::get<1>(body); }
};

using CommandResult = std::expected<Answer, std::string>;

// An operation's outcome as the command's answer: the value in compact JSON, or the error text
// unchanged.
template <class T>
CommandResult answer_with(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return Answer::raw_json(json::write_text(*outcome, json::Style::Compact));
}

// One argument as the dispatcher read it. Records are held as their decoded C++ value.
using ArgValue = std::variant<std::monostate,             // an optional argument given as none
                              std::string,                // string / optional string
                              std::uint32_t,              // unsigned 32-bit integer
                              std::uint64_t,              // optional unsigned 64-bit integer
                              bool,                       // optional boolean
                              std::vector<std::string>,   // optional list of strings
                              std::any>;                  // record, optional record, list of records

// The keyed arguments of one invocation, after reading. Accessors REQUIRE a key of the row with
// the matching kind (the dispatcher has checked presence and type). A key that is not there or
// a kind that does not match is a fault in the handler: it aborts, naming the key, rather than
// read past the map or throw through the dispatcher.
class CommandArgs {
 public:
  void set(std::string_view key, ArgValue value) { values_.insert_or_assign(std::string(key), std::move(value)); }

  const std::string& string(std::string_view key) const { return get<std::string>(key); }
  std::uint32_t u32(std::string_view key) const { return get<std::uint32_t>(key); }
  std::optional<std::string> opt_string(std::string_view key) const { return opt<std::string>(key); }
  std::optional<std::uint64_t> opt_u64(std::string_view key) const { return opt<std::uint64_t>(key); }
  std::optional<bool> opt_bool(std::string_view key) const { return opt<bool>(key); }
  std::optional<std::vector<std::string>> opt_strings(std::string_view key) const {
    return opt<std::vector<std::string>>(key);
  }
  // A record or a list of records, decoded as T by the registration's decoder.
  template <class T>
  const T& record(std::string_view key) const {
    return any_as<T>(get<std::any>(key), key);
  }
  // An optional record: none when absent or null.
  template <class T>
  std::optional<T> opt_record(std::string_view key) const {
    const ArgValue& v = at(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return any_as<T>(get<std::any>(key), key);
  }

 private:
  [[noreturn]] static void misread(std::string_view key, std::string_view why);
  const ArgValue& at(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) misread(key, "is not an argument of this command");
    return it->second;
  }
  template <class T>
  const T& get(std::string_view key) const {
    const T* p = std::get_if<T>(&at(key));
    if (p == nullptr) misread(key, "is read as a kind it does not have");
    return *p;
  }
  template <class T>
  static const T& any_as(const std::any& value, std::string_view key) {
    const T* p = std::any_cast<T>(&value);
    if (p == nullptr) misread(key, "is read as a record type its decoder does not give");
    return *p;
  }
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const ArgValue& v = at(key);
    if (const T* p = std::get_if<T>(&v)) return *p;
    return std::nullopt;
  }
  std::map<std::string, ArgValue, std::less<>> values_;
};

// What a handler is given besides its arguments: the application handle (windows, events,
// folders, the async run time) and the shared state objects.
struct CommandContext {
  AppHandle& app;
  SharedStates& states;
};

using CommandHandler = std::function<CommandResult(const CommandContext&, const CommandArgs&)>;

// Reads one record-kind argument from its JSON value and the keys its object repeated in the
// argument text; the error is the record reader's text.
using RecordDecoder =
    std::function<std::expected<std::any, std::string>(const json::Value&, const std::vector<std::string>& repeated)>;

// An argument reader takes the last value of a repeated key.
template <class T>
RecordDecoder decode_as() {
  return [](const json::Value& v, const std::vector<std::string>&) -> std::expected<std::any, std::string> {
    auto r = json::from_value<T>(v);
    if (!r) return std::unexpected(std::move(r).error());
    return std::any(std::move(*r));
  };
}

// For records whose rules refuse a known key given twice, as a file reader does.
template <class T>
RecordDecoder decode_refusing_repeats() {
  return [](const json::Value& v, const std::vector<std::string>& repeated) -> std::expected<std::any, std::string> {
    for (const std::string& key : repeated) {
      if (json::field_index<T>(key)) return std::unexpected("duplicate field `" + key + "`");
    }
    return decode_as<T>()(v, repeated);
  };
}

struct CommandRegistration {
  std::string_view name;
  CommandHandler handler;
  // One decoder per record, optional-record or list-of-records argument key of the row.
  std::vector<std::pair<std::string_view, RecordDecoder>> decoders{};
};

// The handlers that have landed. Each subsystem adds its own (see register_*_commands).
class CommandRegistry {
 public:
  // Adding a name twice, or a name the table does not know, is a programming error and aborts.
  void add(CommandRegistration registration);
  const CommandRegistration* find(std::string_view name) const;

 private:
  std::map<std::string, CommandRegistration, std::less<>> handlers_;
};

}  // namespace velmora::app
