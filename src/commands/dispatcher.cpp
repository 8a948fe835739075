// dispatcher.cpp: one generic reader per argument kind, driven by the command's row.
#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <deque>
#include <expected>
#include <memory>
#include <utility>

#include "platform/worker_pools.h"
#include "platform/echo.h"
#include "platform/json/record.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace velmora::commands {
namespace {

CommandError invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += cause;
  return {ErrorCode::InvalidArguments, std::move(out)};
}

// A scalar or list kind read by its JSON codec; the codec's message is the cause.
template <class T>
std::expected<ArgValue, std::string> read_with_codec(const json::Value& value) {
  T out{};
  if (auto ok = json::Codec<T>::from_value(value, out); !ok) return std::unexpected(std::move(ok).error());
  return ArgValue(std::in_place_type<T>, std::move(out));
}

std::expected<ArgValue, std::string> read_record(const ArgSpec& arg, const json::Value& value,
                                                 const std::vector<json::KeyPath>& repeated) {
  // The keys repeated inside the record's value, from the value down.
  std::vector<json::KeyPath> inside;
  for (const json::KeyPath& path : repeated) {
    if (path.size() > 1 && path.front() == arg.key) inside.emplace_back(path.begin() + 1, path.end());
  }
  // The registry refuses rows without a decoder for every record key.
  auto decoded = arg.decoder(value, inside);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return ArgValue(std::in_place_type<std::any>, std::move(decoded->value));
}

// One keyed argument; the error is the cause, without the "invalid args" frame.
std::expected<ArgValue, std::string> read_arg(const CommandRow& spec, const ArgSpec& arg, const json::Value& payload,
                                              const std::vector<json::KeyPath>& repeated) {
  // The parsed value kept the last of a repeated key: the argument's own key given twice is
  // refused here, a key repeated inside a record by its decoder.
  for (const json::KeyPath& path : repeated) {
    if (path.size() == 1 && path.front() == arg.key) return std::unexpected("duplicate field `" + path.front() + "`");
  }
  const json::Value* value = payload.is_object() ? payload.find(arg.key) : nullptr;
  const bool required = arg.kind == ArgKind::String || arg.kind == ArgKind::U32 || arg.kind == ArgKind::Record ||
                        arg.kind == ArgKind::RecordList;
  if (value == nullptr && required) {
    std::string cause = "command ";
    cause += spec.name;
    cause += " missing required key ";
    cause += arg.key;
    return std::unexpected(std::move(cause));
  }
  // Optional kinds: absent and null both mean none.
  if (!required && (value == nullptr || value->is_null())) return ArgValue(std::monostate{});
  switch (arg.kind) {
    case ArgKind::String:
    case ArgKind::OptString: return read_with_codec<std::string>(*value);
    case ArgKind::U32: return read_with_codec<std::uint32_t>(*value);
    case ArgKind::OptU64: return read_with_codec<std::uint64_t>(*value);
    case ArgKind::OptBool: return read_with_codec<bool>(*value);
    case ArgKind::OptStrings: return read_with_codec<std::vector<std::string>>(*value);
    case ArgKind::RecordList:
    case ArgKind::Record:
    case ArgKind::OptRecord: return read_record(arg, *value, repeated);
  }
  return std::unexpected(std::string("unknown argument kind"));
}

// The row's parameters in order: shared states, then keyed arguments. The first failure is the
// answer.
std::expected<CommandArgs, CommandError> read_parameters(const CommandRow& spec, const StateStore& states,
                                                         const Payload& payload,
                                                         const std::vector<json::KeyPath>& repeated) {
  for (const StateParam& state : spec.states) {
    if (!states.has(*state.key)) {
      std::string out = "state `";
      out += state.key->type_name();
      out += "` is not registered, wanted as `";
      out += state.name;
      out += "` by command `";
      out += spec.name;
      out += "`";
      return std::unexpected(std::move(out));
    }
  }
  CommandArgs args;
  const json::Value* json_payload = std::get_if<json::Value>(&payload);
  for (const ArgSpec& arg : spec.args) {
    if (json_payload == nullptr) {
      std::string cause = "command ";
      cause += spec.name;
      cause += " expected a value for key ";
      cause += arg.key;
      cause += " but the IPC call used a bytes payload";
      return std::unexpected(invalid_args(arg.key, spec.name, cause));
    }
    auto value = read_arg(spec, arg, *json_payload, repeated);
    if (!value) return std::unexpected(invalid_args(arg.key, spec.name, value.error()));
    args.set(arg.key, std::move(*value));
  }
  return args;
}

// Reads, runs and answers one invocation on the current thread.
void run_invocation(AppHandle& app, const CommandRow& spec, Invocation& invocation) {
  const StateStore& states = app.states();
  auto args = read_parameters(spec, states, invocation.payload, invocation.repeated_keys);
  if (!args) {
    invocation.answer.answer(std::unexpected(std::move(args).error()));
    return;
  }
  CommandContext context(spec, app, states);
  invocation.answer.answer(spec.handler(context, *args));
}

}  // namespace

// The serial commands' queue. One run-time task drains it while it holds work, so at most one
// serial command runs at any time, and they run in the order they were queued.
class Dispatcher::Strand : public std::enable_shared_from_this<Strand> {
 public:
  using Work = WorkerPools::Work;

  void queue(WorkerPools& runtime, Work work) {
    {
      platform::MutexLock lock(mutex_);
      waiting_.push_back(std::move(work));
      if (draining_) return;
      draining_ = true;
    }
    // After the run time has shut down (the process is ending) the work is dropped unanswered,
    // as a task's is.
    if (!runtime.spawn([self = shared_from_this()] { self->drain(); })) {
      platform::MutexLock lock(mutex_);
      waiting_.clear();
      draining_ = false;
    }
  }

 private:
  void drain() {
    for (;;) {
      Work next;
      {
        platform::MutexLock lock(mutex_);
        if (waiting_.empty()) {
          draining_ = false;
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      next();
    }
  }

  platform::Mutex mutex_;
  std::deque<Work> waiting_ GUARDED_BY(mutex_);
  bool draining_ GUARDED_BY(mutex_) = false;  // a task is draining `waiting_`
};

Dispatcher::Dispatcher(AppHandle& app, const CommandRegistry& registry)
    : app_(app), registry_(registry), serial_(std::make_shared<Strand>()) {}

Dispatcher::~Dispatcher() = default;

std::expected<RequestText, std::string> read_request_text(std::string_view text, std::string_view args_key) {
  if (text.size() > kMaxRequestBytes) {
    return std::unexpected(fmt::format("request too large: {} bytes, at most {}", text.size(), kMaxRequestBytes));
  }
  auto parsed = json::parse_noting_repeats(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  RequestText out{std::move(parsed->value), {}};
  for (json::KeyPath& path : parsed->repeated) {
    if (path.size() == 1) return std::unexpected("duplicate field `" + path.front() + "`");
    if (path.front() != args_key) continue;
    path.erase(path.begin());
    out.repeated_argument_keys.push_back(std::move(path));
  }
  return out;
}

void AnswerChannel::answer(CommandResult result) {
  if (!deliver_) return;
  Deliver deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(std::move(result));
}

bool Dispatcher::dispatch_ipc_command(Invocation invocation) const {
  const CommandRow* spec = registry_.find(invocation.name);
  if (spec == nullptr) return false;
  if (spec->mode == RunMode::Sync) {
    run_invocation(app_, *spec, invocation);
    return true;
  }
  // Nothing of the invocation is read here; the task owns it from now on. After the run time
  // has shut down (the process is ending) the task is dropped unanswered.
  auto work = [&app = app_, spec, invocation = std::move(invocation)]() mutable {
    run_invocation(app, *spec, invocation);
  };
  if (spec->mode == RunMode::Serial) {
    serial_->queue(app_.worker_pools(), std::move(work));
  } else {
    app_.worker_pools().spawn(std::move(work));
  }
  return true;
}

CommandError command_not_found(std::string_view name) {
  std::string shown = echo(name);
  return {ErrorCode::CommandNotFound, "Command " + shown + " not found", shown};
}

}  // namespace velmora::commands
