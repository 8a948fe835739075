// command.h: what a command is: its row, what its handler sees, and the registry of rows.
//
// A row holds the command's name, whether it runs on the calling thread (sync), in order on
// one worker strand (serial) or as a task on the async run time, whether it takes the
// application handle, the shared state objects it takes (by the keys their subsystems define,
// each with the parameter name that the error text of a missing state uses), its argument keys
// with their kinds in reading order (records with their decoders), its result type and its
// handler.
// Each subsystem adds its own rows in its register_*_commands; the dispatcher reads every
// invocation from its row, so a handler only ever sees arguments that have been read, and the
// handle and states its row names.
//
// Argument keys are typed constants (`StringArg kJobId{"jobId"}`) used by both the row and the
// handler: the row lists them, the handler reads `args[kJobId]`, so a key is written once.
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/app_handle.h"
#include "commands/command_error.h"
#include "platform/json/record.h"
#include "platform/json/record_description.h"
#include "platform/json/value.h"

namespace velmora::commands {

// A command's success answer: compact JSON text, or raw bytes for the three byte commands. A
// large text the command keeps for its next answer (the job list) is shared, not copied.
struct Answer {
  std::variant<std::string, std::vector<std::uint8_t>, std::shared_ptr<const std::string>> body;

  static Answer null() { return Answer{std::string("null")}; }
  static Answer bytes(std::vector<std::uint8_t> data) { return Answer{std::move(data)}; }
  // Out of line: inlined into handlers, g++ 12 reports a false -Wfree-nonheap-object in the
  // variant's destructor.
  static Answer raw_json(std::string text);
  static Answer shared_json(std::shared_ptr<const std::string> text);
  // Any type with a json::Codec: records, lists, strings, integers, booleans, optional values.
  template <class T>
  static Answer json(const T& value) {
    return raw_json(json::write_text(value, json::Style::Compact));
  }

  bool is_bytes() const { return body.index() == 1; }
  const std::string& json_text() const { return body.index() == 2 ? *std::get<2>(body) : std::get<0>(body); }
  const std::vector<std::uint8_t>& byte_data() const { return std::get<1>(body); }
};

// A command's answer or its failure (command_error.h).
using CommandResult = std::expected<Answer, CommandError>;

// An operation's outcome as the command's answer: the value in compact JSON, or the error text
// unchanged (the generic code).
template <class T, class E>
CommandResult answer_with(std::expected<T, E> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return Answer::raw_json(json::write_text(*outcome, json::Style::Compact));
}

// Sync: on the calling thread (the window's), for what only reads or flips in-memory state or
// one small record, so the window never waits on it for long.
// Serial: off that thread, one at a time in invocation order, answering in that order, for
// what reads or writes the jobs' files: the front end applies answers as they come (a list
// refreshed while a rename is on its way) and a load or an export must see the save before it.
// Task: off that thread, in parallel and in no order.
enum class RunMode : std::uint8_t { Sync, Serial, Task };

// How one keyed argument is read (see dispatcher.h for the rules of each kind).
enum class ArgKind : std::uint8_t {
  String,         // required, not null
  OptString,      // absent or null: none
  U32,            // required unsigned 32-bit integer
  OptU64,         // absent or null: none
  OptBool,        // absent or null: none
  OptStrings,     // optional list of strings; absent or null: none
  RecordList,     // required list of records, decoded by the row's decoder
  Record,         // required record (object or array form), decoded by the row's decoder
  OptRecord,      // optional record; absent or null: none
};

// "sync", "serial", "task".
std::string_view run_mode_text(RunMode mode);

// Whether arguments of `kind` are decoded by a row's decoder.
constexpr bool is_record_kind(ArgKind kind) {
  return kind == ArgKind::RecordList || kind == ArgKind::Record || kind == ArgKind::OptRecord;
}

// "string", "opt_string", "u32", "opt_u64", "opt_bool", "opt_strings", "record_list", "record",
// "opt_record".
std::string_view arg_kind_text(ArgKind kind);

// Typed argument keys. Scalar kinds:
template <ArgKind K>
struct ScalarArg {
  std::string_view key;
};
using StringArg = ScalarArg<ArgKind::String>;
using OptStringArg = ScalarArg<ArgKind::OptString>;
using U32Arg = ScalarArg<ArgKind::U32>;
using OptU64Arg = ScalarArg<ArgKind::OptU64>;
using OptBoolArg = ScalarArg<ArgKind::OptBool>;
using OptStringsArg = ScalarArg<ArgKind::OptStrings>;

// Record kinds, decoded as T (a list of T for RecordListArg). A key repeated in the argument's
// text that T reads is refused (decode_as).
template <class T>
struct RecordArg {
  std::string_view key;
};
template <class T>
struct RecordListArg {
  std::string_view key;
};
template <class T>
struct OptRecordArg {
  std::string_view key;
};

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
  // A record or a list of records, decoded as T by the row's decoder.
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

  // Typed reads by the row's own keys.
  const std::string& operator[](StringArg key) const { return string(key.key); }
  std::optional<std::string> operator[](OptStringArg key) const { return opt_string(key.key); }
  std::uint32_t operator[](U32Arg key) const { return u32(key.key); }
  std::optional<std::uint64_t> operator[](OptU64Arg key) const { return opt_u64(key.key); }
  std::optional<bool> operator[](OptBoolArg key) const { return opt_bool(key.key); }
  std::optional<std::vector<std::string>> operator[](OptStringsArg key) const { return opt_strings(key.key); }
  template <class T>
  const T& operator[](RecordArg<T> key) const {
    return record<T>(key.key);
  }
  template <class T>
  const std::vector<T>& operator[](RecordListArg<T> key) const {
    return record<std::vector<T>>(key.key);
  }
  template <class T>
  std::optional<T> operator[](OptRecordArg<T> key) const {
    return opt_record<T>(key.key);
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

struct CommandRow;

// What a handler is given besides its arguments: the application handle (windows, events,
// folders, the async run time) when its row takes it, and the shared states its row declares.
// Asking for anything else is a fault in the handler: it aborts naming the command and what it
// asked for, rather than reach what its row does not say it uses.
class CommandContext {
 public:
  CommandContext(const CommandRow& row, AppHandle& app, const StateStore& states)
      : row_(row), app_(app), states_(states) {}

  AppHandle& app() const;
  // The settings and waits the handler's work reads: every row has them, handle or not.
  const platform::Environment& environment() const { return app_.environment(); }
  // The dispatcher has checked that every declared state is there.
  template <class T>
  T& state(const StateKey<T>& key) const {
    if (!declares(key)) refuse_state(key);
    return states_.get(key);
  }

 private:
  bool declares(const StateKeyBase& key) const;
  [[noreturn]] void refuse_state(const StateKeyBase& key) const;
  const CommandRow& row_;
  AppHandle& app_;
  const StateStore& states_;
};

using CommandHandler = std::function<CommandResult(const CommandContext&, const CommandArgs&)>;

// A decoded record. Boxed: clang cannot compile libstdc++ 12's std::expected<std::any, E>, whose
// constructors' constraints recurse through std::any's.
struct DecodedRecord {
  DecodedRecord(std::in_place_t, std::any v) : value(std::move(v)) {}
  std::any value;
};

// Reads one record-kind argument from its JSON value and the keys its text repeated (paths
// inside the value; the parsed value kept the last of each). A repeated key that the record
// reads is refused, at any depth: "duplicate field `<key>`". Else the error is the record
// reader's text.
using RecordDecoder = std::function<std::expected<DecodedRecord, std::string>(
    const json::Value&, const std::vector<json::KeyPath>& repeated)>;

template <class T>
RecordDecoder decode_as() {
  return [](const json::Value& v,
            const std::vector<json::KeyPath>& repeated) -> std::expected<DecodedRecord, std::string> {
    if (auto refused = json::refuse_read_repeats<T>(repeated); !refused) return std::unexpected(refused.error());
    auto r = json::from_value<T>(v);
    if (!r) return std::unexpected(std::move(r).error());
    return DecodedRecord(std::in_place, std::any(std::move(*r)));
  };
}

// One keyed argument of a row. Rows list the typed keys, which convert to this.
struct ArgSpec {
  std::string_view key;
  ArgKind kind{};
  RecordDecoder decoder{};               // record kinds only
  json::TypeDescriber record = nullptr;  // record kinds: the record (a list's element)

  ArgSpec() = default;
  ArgSpec(std::string_view k, ArgKind kd, RecordDecoder d = {}, json::TypeDescriber r = nullptr)
      : key(k), kind(kd), decoder(std::move(d)), record(r) {}
  template <ArgKind K>
  ArgSpec(ScalarArg<K> arg) : key(arg.key), kind(K) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  ArgSpec(RecordArg<T> arg)  // NOLINT(google-explicit-constructor)
      : key(arg.key), kind(ArgKind::Record), decoder(decode_as<T>()), record(&json::describe_type<T>) {}
  template <class T>
  ArgSpec(RecordListArg<T> arg)  // NOLINT(google-explicit-constructor)
      : key(arg.key),
        kind(ArgKind::RecordList),
        decoder(decode_as<std::vector<T>>()),
        record(&json::describe_type<T>) {}
  template <class T>
  ArgSpec(OptRecordArg<T> arg)  // NOLINT(google-explicit-constructor)
      : key(arg.key), kind(ArgKind::OptRecord), decoder(decode_as<T>()), record(&json::describe_type<T>) {}
};

// A result's (or an event payload's) type as describe prints it: the JSON type of a C++ type
// (record_description.h), or a fixed text for what no field table writes: "bytes", "null",
// "never" (the command always answers an error), or the name of a record its own writer writes.
struct TypeSpec {
  std::string_view text;
  json::TypeDescriber type = nullptr;

  std::string describe(json::RecordCatalogue& catalogue) const {
    return type != nullptr ? type(catalogue) : std::string(text);
  }
};

template <class T>
constexpr TypeSpec returns() {
  return {{}, &json::describe_type<T>};
}
constexpr TypeSpec returns_text(std::string_view text) { return {text, nullptr}; }

struct CommandRow {
  std::string_view name;
  RunMode mode{};
  bool takes_app = false;  // without it the handler gets no application handle
  std::vector<StateParam> states{};
  std::vector<ArgSpec> args{};
  TypeSpec result{};
  CommandHandler handler{};
};

// The row's argument `key`, or nullptr.
const ArgSpec* find_arg(const CommandRow& row, std::string_view key);

// An event the core emits: its name, the front end's short name for it, and its payload's type.
struct EventSpec {
  std::string_view name;
  std::string_view alias;
  TypeSpec payload;
};

// The rows of every subsystem that registered, and the events they declare. Filled once at
// start-up, then only read (from any thread): rows keep their addresses. Names and keys are
// string literals (they are held as views).
class CommandRegistry {
 public:
  CommandRegistry() = default;
  // Rows are found by address: a copy would point into the original.
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // A bad row is a programming error and aborts naming it: a name that is not a command name
  // (lower-case letters, digits and `_`), a name added twice, no handler, a record argument
  // without a decoder or a decoder on any other argument. The same for an event added twice.
  void add(CommandRow row);
  void add_event(EventSpec event);

  const CommandRow* find(std::string_view name) const;
  // In the order they were added.
  const std::deque<CommandRow>& rows() const { return rows_; }
  const std::vector<EventSpec>& events() const { return events_; }

 private:
  std::deque<CommandRow> rows_;
  std::map<std::string, const CommandRow*, std::less<>> by_name_;
  std::vector<EventSpec> events_;
};

}  // namespace velmora::commands
