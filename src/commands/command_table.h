// command_table.h: every command the front end can call, as data.
//
// One row per command, in the order of the IPC surface: its name, whether it runs on the calling
// thread (sync) or as a task on the async run time, whether it takes the application handle, the
// shared state objects it takes (with the parameter name that the error text of a missing state
// uses), its argument keys with their kinds in reading order, and a description of its result.
// The dispatcher reads every invocation from its row; handlers never see unread arguments.
// The table is constant and may be read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace velmora::app {

enum class RunMode : std::uint8_t { Sync, Task };

// The seven shared state objects, by type.
enum class StateKind : std::uint8_t {
  RwkvTranslationRunRegistry,
  ManagedRwkvRuntimeRegistry,
  InstallRegistry,
  Pdf2zhInstallRegistry,
  WorkerState,
  PdfTranslationCancelState,
  PngCache,
};

// How one keyed argument is read (see dispatcher.h for the rules of each kind).
enum class ArgKind : std::uint8_t {
  String,         // required, not null
  OptString,      // absent or null: none
  U32,            // required unsigned 32-bit integer
  OptU64,         // absent or null: none
  OptBool,        // absent or null: none
  OptStrings,     // optional list of strings; absent or null: none
  RecordList,     // required list of records, decoded by the registration
  Record,         // required record (object or array form), decoded by the registration
  OptRecord,      // optional record; absent or null: none
};

// Whether arguments of `kind` are decoded by a registration's decoder.
constexpr bool is_record_kind(ArgKind kind) {
  return kind == ArgKind::RecordList || kind == ArgKind::Record || kind == ArgKind::OptRecord;
}

struct StateParam {
  StateKind state{};
  std::string_view name;
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind{};
  std::string_view record;  // the record's name for record kinds, else empty
};

// A short fixed-capacity list, so rows can be constant data.
template <class T, std::size_t N>
class InlineList {
 public:
  constexpr InlineList() = default;
  constexpr InlineList(std::initializer_list<T> items) {
    for (const T& item : items) items_[count_++] = item;  // more than N fails to compile
  }
  constexpr std::size_t size() const { return count_; }
  constexpr bool empty() const { return count_ == 0; }
  constexpr const T& operator[](std::size_t i) const { return items_[i]; }
  constexpr const T* begin() const { return items_.data(); }
  constexpr const T* end() const { return items_.data() + count_; }

 private:
  std::array<T, N> items_{};
  std::size_t count_ = 0;
};

struct CommandSpec {
  std::string_view name;
  RunMode mode{};
  bool takes_app = false;
  InlineList<StateParam, 4> states;
  InlineList<ArgSpec, 11> args;
  std::string_view result;
};

// The front end's IPC surface, in table order.
std::span<const CommandSpec> command_table();
// Our own commands beside it (the remote service's credentials).
std::span<const CommandSpec> own_command_table();

// The row of either table whose name equals `name` exactly (case-sensitive, whole string), or
// nullptr.
const CommandSpec* find_command(std::string_view name);

// The row's argument `key`, or nullptr.
const ArgSpec* find_arg(const CommandSpec& spec, std::string_view key);

// The type name of a shared state ("PdfTranslationCancelState").
std::string_view state_type_name(StateKind state);

}  // namespace velmora::app
