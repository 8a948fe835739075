// The dispatcher: argument reading by kind with the exact error texts, declined names, and
// task commands that answer from their task. Handlers here are fakes registered under real
// command names; they echo what they were given as JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "commands/command.h"
#include "commands/dispatcher.h"
#include "app/commands.h"
#include "app/headless_shell.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/worker_state.h"
#include "managed_rwkv/install_registry.h"
#include "managed_rwkv/runtime_registry.h"
#include "pdf_pages/cancel_state.h"
#include "pdf_pages/png_cache.h"
#include "velmora_jobs/store/pdf_job_hooks.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

namespace velmora {

namespace test_records {
// Both fields are required by the traits below. The tests give this record as an object,
// `{"text":"t","count":2}`, or as an array read by position, `["t",3]`, and use it both alone and
// as the element of a list.
struct FakeRequest {
  std::string text;
  std::uint32_t count = 0;
};
// An empty `mirror` is a valid value here, unlike a missing `options` argument, so the handler
// that reads this type answers the two differently.
struct FakeOptions {
  std::optional<std::string> mirror;
};
}  // namespace test_records

// The specialization has to stand before the first `decode_as` that names the record, because a
// template specialized after its first use is ill-formed. It lives in `velmora`, which encloses
// `json`, and that is why the records sit outside the anonymous namespace further down.
template <>
struct json::RecordTraits<test_records::FakeRequest> {
  // The name reaches the user-visible texts: a null request fails with "expected struct
  // FakeRequest". Renaming it changes the expected strings in the tables below.
  static constexpr std::string_view name = "FakeRequest";
  // The order of the tuple is the order of the array form, so `["t",3]` puts "t" in `text` and 3
  // in `count`. A third element has no field to go to and fails with "invalid length 3, expected
  // fewer elements in array".
  static constexpr auto fields = std::make_tuple(json::required("text", &test_records::FakeRequest::text),
                                                 json::required("count", &test_records::FakeRequest::count));
};
template <>
struct json::RecordTraits<test_records::FakeOptions> {
  // Appears in the error for `"options":"m"` as "expected struct FakeOptions".
  static constexpr std::string_view name = "FakeOptions";
  static constexpr auto fields = std::make_tuple(json::optional("mirror", &test_records::FakeOptions::mirror));
};

namespace app {
namespace {

using test_records::FakeOptions;
using test_records::FakeRequest;

// A text that does not parse marks the test as failed but still returns a default value, so the
// caller carries on. The check is an EXPECT because gtest's ASSERT macros can only be used in
// functions that return void.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// An empty optional becomes a default value, which prints as `null`; that is how the expected
// texts show an argument that was not given.
json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// The real row of `name` with the test's handler and only the test's record decoders, so the
// dispatcher reads real rows into fakes.
commands::CommandRow stand_in(std::string_view name, commands::CommandHandler handler,
                              std::vector<std::pair<std::string_view, commands::RecordDecoder>> decoders = {}) {
  // The full table is built once, on the first call, and kept for the whole process. Later calls
  // only look rows up in it and work on copies, so a fake handler in one test cannot show up in
  // another.
  static const commands::CommandRegistry& real = []() -> const commands::CommandRegistry& {
    static commands::CommandRegistry registry;
    register_all_commands(registry);
    return registry;
  }();
  const commands::CommandRow* found = real.find(name);
  // A name the table lacks still yields a row, holding nothing but that name. The registration
  // tests need this: `Load_velmora_job` must get as far as `add` for `add` to refuse it.
  commands::CommandRow row = found != nullptr ? *found : commands::CommandRow{.name = name};
  // An empty handler is passed through unchecked, which lets a test hand `add` a row without one.
  row.handler = std::move(handler);
  // The decoders copied from the table build the application's own record types, while the fake
  // handlers ask for the fake ones. Clearing them all means that a record argument whose decoder
  // the test forgot is refused by `add` instead of being decoded into the wrong type.
  for (commands::ArgSpec& arg : row.args) arg.decoder = nullptr;
  for (auto& [key, decoder] : decoders) {
    // The key is matched against every argument whatever its kind, so a decoder can land on a
    // plain string argument such as `jobId`; `add` is what refuses that. A key that matches
    // nothing changes nothing.
    for (commands::ArgSpec& arg : row.args) {
      if (arg.key == key) arg.decoder = decoder;
    }
  }
  return row;
}

// What one invocation did: whether it was handled, and its answer once there is one.
struct Outcome {
  // False means the dispatcher declined the name, in which case no answer is to be expected.
  bool handled = false;
  // Two layers: the optional says whether an answer came at all, and the result inside it says
  // whether that answer is a success or an error. Tests check the outer one before looking at the
  // inner one, as in `out.result && *out.result`.
  std::optional<commands::CommandResult> result;
  // Keeps the default id, which belongs to no thread, when nothing answered. `call_text` does not
  // fill it in.
  std::thread::id answer_thread;
};

// Receives what a command answers, on whichever thread that happens, and lets the test thread wait
// for it or look at it. The result, the thread and the count change together under one mutex, so
// once `wait` has returned an answer, `thread` and `count` describe that same answer.
class Answers {
 public:
  commands::AnswerChannel channel() {
    // The callback keeps a plain pointer to this object, so the object must stay alive until the
    // answer has come. `call_with` does so by waiting before its local `Answers` goes out of
    // scope.
    return commands::AnswerChannel([this](commands::CommandResult result) {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      thread_ = std::this_thread::get_id();
      ++count_;
      cv_.notify_all();
    });
  }
  // Waits (bounded, so a lost answer fails instead of hanging) for the answer.
  std::optional<commands::CommandResult> wait() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so an answer that came before the call is found at
    // once, and a spurious wake-up goes back to waiting. After ten seconds without an answer the
    // optional returned below is empty.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return result_.has_value(); });
    // Returns a copy and leaves the stored result in place, so `wait` and `now` can be called
    // repeatedly and in any order.
    return result_;
  }
  // Looks without waiting. It suits cases where no answer is expected, or where an earlier wait
  // implies that the answer must already be there.
  std::optional<commands::CommandResult> now() {
    std::lock_guard lock(mutex_);
    return result_;
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }
  // Zero shows that a command is still held up; one, read straight after a dispatch, shows that it
  // answered before the dispatch returned.
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  // Guards the result, the thread id and the count, which are written on the answering thread and
  // read on the test's.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<commands::CommandResult> result_;
  std::thread::id thread_;
  int count_ = 0;
};

// Holds one registry of echo handlers, a shell and a dispatcher over both. gtest builds a new
// fixture for each test, so `rename_calls_` starts at zero every time. The handlers read only some
// of their arguments, but the dispatcher reads all that the row declares before it runs them.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    registry_.add(
        stand_in("load_velmora_job",
                 [](const commands::CommandContext&, const commands::CommandArgs& args) -> commands::CommandResult {
                   return commands::Answer::json(args.string("jobId"));
                 }));
    registry_.add(
        stand_in("rename_velmora_job",
                 [this](const commands::CommandContext&, const commands::CommandArgs& args) -> commands::CommandResult {
                   // Counted before anything else, so the number tells how often the handler was
                   // entered. It stays at zero when the dispatcher refuses the arguments first.
                   ++rename_calls_;
                   json::Value out;
                   out.set("jobId", args.string("jobId"));
                   out.set("name", args.string("name"));
                   return commands::Answer::json(out);
                 }));
    registry_.add(
        stand_in("render_velmora_pdf_page_as_png",
                 [](const commands::CommandContext&, const commands::CommandArgs& args) -> commands::CommandResult {
                   // The last byte carries the low eight bits of the page index, so a test can
                   // tell that the number arrived: 7 gives 7, and 4294967295 gives 255. The mask
                   // keeps the value within a byte, and the length is five whatever the index.
                   return commands::Answer::bytes(
                       {0x89, 'P', 'N', 'G', static_cast<std::uint8_t>(args.u32("pageIndex") & 0xff)});
                 }));
    registry_.add(
        stand_in("get_velmora_pdf_snapshot",
                 [](const commands::CommandContext&, const commands::CommandArgs& args) -> commands::CommandResult {
                   json::Value out;
                   out.set("jobId", args.string("jobId"));
                   // An absent key and an explicit null both come back as an empty optional, so
                   // both echo as `"targetLang":null`. A misspelt `target_lang` counts as absent
                   // as well.
                   out.set("targetLang", opt(args.opt_string("targetLang")));
                   return commands::Answer::json(out);
                 }));
    registry_.add(
        stand_in("create_velmora_translation_revision",
                 [](const commands::CommandContext&, const commands::CommandArgs& args) -> commands::CommandResult {
                   json::Value out;
                   out.set("reason", args.string("reason"));
                   // Keeps "no list given" apart from a list: null echoes as `"scope":null`, while
                   // `["a","b"]` is echoed element by element.
                   if (auto scope = args.opt_strings("scopeBlockIds")) {
                     json::Array ids(scope->begin(), scope->end());
                     out.set("scope", json::Value(std::move(ids)));
                   } else {
                     out.set("scope", json::Value());
                   }
                   return commands::Answer::json(out);
                 }));
    registry_.add(
        stand_in("translate_velmora_pdf_pages",
                 [](const commands::CommandContext&, const commands::CommandArgs& args) -> commands::CommandResult {
                   json::Value out;
                   auto timeout = args.opt_u64("timeoutMs");
                   auto force = args.opt_bool("force");
                   // `timeoutMs` is set first, yet the expected text has `force` in front of it:
                   // the order of members in the text does not follow the order of the `set`
                   // calls.
                   out.set("timeoutMs", timeout ? json::Value(*timeout) : json::Value());
                   out.set("force", force ? json::Value(*force) : json::Value());
                   return commands::Answer::json(out);
                 }));
    registry_.add(
        stand_in("install_pdf2zh_pack",
                 [](const commands::CommandContext&, const commands::CommandArgs& args) -> commands::CommandResult {
                   auto options = args.opt_record<FakeOptions>("options");
                   // Taken when `options` is absent or null, and when the arguments are an array
                   // instead of an object. The text differs from the `null` that an empty `mirror`
                   // would give, so the two cases stay distinguishable. `raw_json` is handed
                   // finished JSON, hence the quotes inside the string.
                   if (!options) return commands::Answer::raw_json("\"no options\"");
                   return commands::Answer::json(opt(options->mirror));
                 },
                 {{"options", commands::decode_as<FakeOptions>()}}));
    registry_.add(
        stand_in("translate_rwkv_texts_with_api",
                 [](const commands::CommandContext&, const commands::CommandArgs& args) -> commands::CommandResult {
                   // The type asked for here has to match the one given to `decode_as` in the same
                   // registration; change both together. The echo joins both fields, so text "t"
                   // with count 2 answers "tx2" and a mistake in either one shows.
                   const auto& request = args.record<FakeRequest>("request");
                   return commands::Answer::json(request.text + "x" + std::to_string(request.count));
                 },
                 {{"request", commands::decode_as<FakeRequest>()}}));
    registry_.add(
        stand_in("save_velmora_segments",
                 [](const commands::CommandContext&, const commands::CommandArgs& args) -> commands::CommandResult {
                   // Answers only the number of records, enough to show that object and array
                   // elements can be mixed in one list. The cast settles on one integer type,
                   // since `size_t` and `std::uint64_t` are different types on some platforms.
                   return commands::Answer::json(
                       static_cast<std::uint64_t>(args.record<std::vector<FakeRequest>>("segments").size()));
                 },
                 {{"segments", commands::decode_as<std::vector<FakeRequest>>()}}));
    registry_.add(
        stand_in("cancel_velmora_translated_pdf",
                 [](const commands::CommandContext&, const commands::CommandArgs&) -> commands::CommandResult {
                   return commands::Answer::null();
                 }));
    registry_.add(
        stand_in("delete_velmora_job",
                 [](const commands::CommandContext&, const commands::CommandArgs&) -> commands::CommandResult {
                   // A bare string becomes an error with the generic code, which `text_of` prints
                   // as "err: " with no code in brackets.
                   return std::unexpected(std::string("任务正在翻译，无法删除。"));
                 }));
  }

  Outcome call_with(std::string_view name, commands::Payload payload) {
    Answers answers;
    Outcome out;
    out.handled = dispatcher_.dispatch_ipc_command({std::string(name), std::move(payload), answers.channel()});
    // Waiting is right only for a name that was taken. A declined name gets no answer, so `wait`
    // would sit out its full ten seconds; `now` instead shows whether something was answered by
    // mistake.
    if (out.handled) out.result = answers.wait();
    else out.result = answers.now();
    // Read after the wait, because before it a command running on another thread may not have
    // answered yet.
    out.answer_thread = answers.thread();
    return out;
  }
  // Passes on the parsed value alone, with no list of repeated keys. A case about a key given
  // twice has to go through `call_text`, or the dispatcher never learns of the repeat.
  Outcome call(std::string_view name, std::string_view json_args) {
    return call_with(name, commands::Payload(parse(json_args)));
  }
  // As the shell and velmora-invoke hand a request over: the keys its text repeated go along.
  Outcome call_text(std::string_view name, std::string_view args_text) {
    // The arguments are wrapped in a whole request so that the real request reader finds the
    // repeated keys. The "x" is filler: the command that runs is the one in `name`.
    auto read = commands::read_request_text(R"({"cmd":"x","args":)" + std::string(args_text) + "}", "args");
    EXPECT_TRUE(read) << args_text;
    // With no request to dispatch, an empty outcome goes back, which `text_of` prints as "<no
    // answer>".
    if (!read) return {};
    Answers answers;
    Outcome out;
    out.handled = dispatcher_.dispatch_ipc_command({std::string(name), commands::Payload(*read->value.find("args")),
                                                    answers.channel(), std::move(read->repeated_argument_keys)});
    // Waits whether or not the name was taken, so it is meant for registered commands; a declined
    // name would cost the full ten seconds.
    out.result = answers.wait();
    return out;
  }

  // The registry outlives the shell, whose run time drains tasks on destruction.
  commands::CommandRegistry registry_;
  HeadlessShell shell_;
  // Must be declared after the shell and the registry it is built from, since members are
  // constructed in declaration order. The constructor body adds the rows after this point, so the
  // dispatcher works with rows that were registered after it was built.
  commands::Dispatcher dispatcher_{shell_, registry_};
  // A plain int is enough: the handler raises it before answering, and the test reads it after
  // taking the answer through the mutex in `Answers`.
  int rename_calls_ = 0;
};

// Folds every possible outcome into one string, so the tables can compare with a single equality.
// The order of the checks matters: the optional first, then the error, and only then the kind of a
// successful answer, because each step looks inside the one before.
std::string text_of(const Outcome& out) {
  if (!out.result) return "<no answer>";
  if (!*out.result) {
    const commands::CommandError& error = out.result->error();
    // The generic code is left out, so a plain error reads "err: text" while a coded one reads
    // "err[invalid-arguments]: text".
    const std::string code(error.code == commands::ErrorCode::Generic ? "" : commands::error_code_text(error.code));
    return (code.empty() ? "err: " : "err[" + code + "]: ") + error.message;
  }
  // Byte answers show only their length, such as "bytes: 5". Their content is compared in
  // `ByteResultsStayBytes`.
  if ((*out.result)->is_bytes()) return "bytes: " + std::to_string((*out.result)->byte_data().size());
  return "ok: " + (*out.result)->json_text();
}

struct Case {
  const char* command;
  const char* args;
  // A `std::string`, because many rows build it at run time with `invalid`.
  std::string expected;
};

// Builds what `text_of` prints for a refused argument. The key "name", the command
// "rename_velmora_job" and a cause give "err[invalid-arguments]: invalid args `name` for command
// `rename_velmora_job`: " followed by the cause. The prefix here and the one in `text_of` must
// stay in step.
std::string invalid(std::string_view key, std::string_view command, std::string_view cause) {
  return "err[invalid-arguments]: invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(cause);
}

// Rows have to supply every required key of the real command, including those the fake handler
// ignores: leaving out `targetWidth` fails the page render although the handler reads only
// `pageIndex`. The number rows sit on the edges: 4294967295 is the largest u32 and passes,
// 4294967296 is refused as a bad value, and 2.0 is refused as a bad type even though it is a whole
// number.
TEST_F(DispatcherTest, ReadsEachArgumentKindWithTheExactTexts) {
  const Case cases[] = {
      {"load_velmora_job", R"({"jobId":"job-1"})", R"(ok: "job-1")"},
      {"load_velmora_job", R"({"jobId":" padded "})", R"(ok: " padded ")"},
      {"load_velmora_job", R"({"jobId":null})",
       invalid("jobId", "load_velmora_job", "invalid type: null, expected a string")},
      {"load_velmora_job", R"({"job_id":"job-1"})",
       invalid("jobId", "load_velmora_job", "command load_velmora_job missing required key jobId")},
      {"rename_velmora_job", R"({"jobId":"job-1"})",
       invalid("name", "rename_velmora_job", "command rename_velmora_job missing required key name")},
      // The first failing parameter ends the reading: `name` is never looked at.
      {"rename_velmora_job", R"({"jobId":5,"name":"n"})",
       invalid("jobId", "rename_velmora_job", "invalid type: integer `5`, expected a string")},
      {"rename_velmora_job", R"({"jobId":5})",
       invalid("jobId", "rename_velmora_job", "invalid type: integer `5`, expected a string")},
      {"rename_velmora_job", R"({"name":"n","jobId":"j","extra":[1,2],"more":{}})", R"(ok: {"jobId":"j","name":"n"})"},
      // Arguments given as an array: required keys are missing, optional ones none.
      {"rename_velmora_job", R"(["j","n"])",
       invalid("jobId", "rename_velmora_job", "command rename_velmora_job missing required key jobId")},
      {"rename_velmora_job", R"("j")",
       invalid("jobId", "rename_velmora_job", "command rename_velmora_job missing required key jobId")},
      {"install_pdf2zh_pack", "[]", R"(ok: "no options")"},
      {"install_pdf2zh_pack", "{}", R"(ok: "no options")"},
      {"install_pdf2zh_pack", R"({"options":null})", R"(ok: "no options")"},
      {"install_pdf2zh_pack", R"({"options":{"mirror":"m"}})", R"(ok: "m")"},
      {"install_pdf2zh_pack", R"({"options":["m"]})", R"(ok: "m")"},
      {"install_pdf2zh_pack", R"({"options":"m"})",
       invalid("options", "install_pdf2zh_pack", R"(invalid type: string "m", expected struct FakeOptions)")},
      // u32.
      {"render_velmora_pdf_page_as_png", R"({"jobId":"j","kind":"source","pageIndex":4294967295,"targetWidth":1})",
       "bytes: 5"},
      {"render_velmora_pdf_page_as_png", R"({"jobId":"j","kind":"source","pageIndex":-1,"targetWidth":1})",
       invalid("pageIndex", "render_velmora_pdf_page_as_png", "invalid value: integer `-1`, expected u32")},
      {"render_velmora_pdf_page_as_png", R"({"jobId":"j","kind":"source","pageIndex":4294967296,"targetWidth":1})",
       invalid("pageIndex", "render_velmora_pdf_page_as_png", "invalid value: integer `4294967296`, expected u32")},
      {"render_velmora_pdf_page_as_png", R"({"jobId":"j","kind":"source","pageIndex":2.0,"targetWidth":1})",
       invalid("pageIndex", "render_velmora_pdf_page_as_png", "invalid type: floating point `2.0`, expected u32")},
      {"render_velmora_pdf_page_as_png", R"({"jobId":"j","kind":"source","pageIndex":"3","targetWidth":1})",
       invalid("pageIndex", "render_velmora_pdf_page_as_png", R"(invalid type: string "3", expected u32)")},
      {"render_velmora_pdf_page_as_png", R"({"jobId":"j","kind":"source","pageIndex":null,"targetWidth":1})",
       invalid("pageIndex", "render_velmora_pdf_page_as_png", "invalid type: null, expected u32")},
      {"render_velmora_pdf_page_as_png", R"({"jobId":"j","kind":"source","pageIndex":1})",
       invalid("targetWidth", "render_velmora_pdf_page_as_png",
               "command render_velmora_pdf_page_as_png missing required key targetWidth")},
      // Optional string.
      {"get_velmora_pdf_snapshot", R"({"jobId":"j"})", R"(ok: {"jobId":"j","targetLang":null})"},
      {"get_velmora_pdf_snapshot", R"({"jobId":"j","targetLang":null})", R"(ok: {"jobId":"j","targetLang":null})"},
      {"get_velmora_pdf_snapshot", R"({"jobId":"j","targetLang":"zh"})", R"(ok: {"jobId":"j","targetLang":"zh"})"},
      {"get_velmora_pdf_snapshot", R"({"jobId":"j","target_lang":"zh"})", R"(ok: {"jobId":"j","targetLang":null})"},
      {"get_velmora_pdf_snapshot", R"({"jobId":"j","targetLang":true})",
       invalid("targetLang", "get_velmora_pdf_snapshot", "invalid type: boolean `true`, expected a string")},
      // Optional list of strings.
      {"create_velmora_translation_revision", R"({"jobId":"j","fileId":"f","reason":"r","scopeBlockIds":null})",
       R"(ok: {"reason":"r","scope":null})"},
      {"create_velmora_translation_revision", R"({"jobId":"j","fileId":"f","reason":"r","scopeBlockIds":["a","b"]})",
       R"(ok: {"reason":"r","scope":["a","b"]})"},
      {"create_velmora_translation_revision", R"({"jobId":"j","fileId":"f","reason":"r","scopeBlockIds":["a",1]})",
       invalid("scopeBlockIds", "create_velmora_translation_revision", "invalid type: integer `1`, expected a string")},
      {"create_velmora_translation_revision", R"({"jobId":"j","fileId":"f","reason":"r","scopeBlockIds":"a"})",
       invalid("scopeBlockIds", "create_velmora_translation_revision",
               R"(invalid type: string "a", expected a sequence)")},
      // Optional u64 and optional boolean.
      {"translate_velmora_pdf_pages",
       R"({"jobId":"j","pageSelection":"1","targetLang":"zh","rwkvBaseUrl":"u","timeoutMs":18446744073709551615,"force":false})",
       R"(ok: {"force":false,"timeoutMs":18446744073709551615})"},
      {"translate_velmora_pdf_pages", R"({"jobId":"j","pageSelection":"1","targetLang":"zh","rwkvBaseUrl":"u"})",
       R"(ok: {"force":null,"timeoutMs":null})"},
      {"translate_velmora_pdf_pages",
       R"({"jobId":"j","pageSelection":"1","targetLang":"zh","rwkvBaseUrl":"u","timeoutMs":-5})",
       invalid("timeoutMs", "translate_velmora_pdf_pages", "invalid value: integer `-5`, expected u64")},
      {"translate_velmora_pdf_pages",
       R"({"jobId":"j","pageSelection":"1","targetLang":"zh","rwkvBaseUrl":"u","timeoutMs":1.5})",
       invalid("timeoutMs", "translate_velmora_pdf_pages", "invalid type: floating point `1.5`, expected u64")},
      {"translate_velmora_pdf_pages",
       R"({"jobId":"j","pageSelection":"1","targetLang":"zh","rwkvBaseUrl":"u","force":"yes"})",
       invalid("force", "translate_velmora_pdf_pages", R"(invalid type: string "yes", expected a boolean)")},
      // Records and lists of records: the decoder's own texts.
      {"translate_rwkv_texts_with_api", "{}",
       invalid("request", "translate_rwkv_texts_with_api",
               "command translate_rwkv_texts_with_api missing required key request")},
      {"translate_rwkv_texts_with_api", R"({"request":{"text":"t","count":2}})", R"(ok: "tx2")"},
      {"translate_rwkv_texts_with_api", R"({"request":["t",3]})", R"(ok: "tx3")"},
      {"translate_rwkv_texts_with_api", R"({"request":{"count":2}})",
       invalid("request", "translate_rwkv_texts_with_api", "missing field `text`")},
      {"translate_rwkv_texts_with_api", R"({"request":null})",
       invalid("request", "translate_rwkv_texts_with_api", "invalid type: null, expected struct FakeRequest")},
      {"save_velmora_segments", R"({"jobId":"j","segments":[{"text":"a","count":1},["b",2]]})", "ok: 2"},
      {"save_velmora_segments", R"({"jobId":"j","segments":[{"text":"a","count":-1}]})",
       invalid("segments", "save_velmora_segments", "invalid value: integer `-1`, expected u32")},
      {"save_velmora_segments", R"({"jobId":"j","segments":null})",
       invalid("segments", "save_velmora_segments", "invalid type: null, expected a sequence")},
      {"save_velmora_segments", R"({"jobId":"j"})",
       invalid("segments", "save_velmora_segments", "command save_velmora_segments missing required key segments")},
      // A command without keys takes anything; results and errors pass through unchanged.
      {"cancel_velmora_translated_pdf", R"({"whatever":1})", "ok: null"},
      {"cancel_velmora_translated_pdf", "null", "ok: null"},
      {"delete_velmora_job", R"({"jobId":"j"})", "err: 任务正在翻译，无法删除。"},
  };
  for (const Case& c : cases) {
    // Names the command and arguments in a failure message. The checks in the loop are EXPECTs, so
    // one bad row does not hide the rows after it.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    Outcome out = call(c.command, c.args);
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(text_of(out), c.expected);
  }
}

// A repeated key kept its last value wherever it was not the argument's own key: in a record
// argument, in a record inside a list, in the options. A repeated key that an argument reads is
// refused; keys nothing reads stay ignored.
TEST_F(DispatcherTest, RefusesAKeyRepeatedAnywhereInsideAnArgument) {
  // The rows also mark out what is not a repeat: two equal records in one list are fine, and so is
  // an unread key given twice. In the last row the array is too long, and that fault is reported
  // rather than the repeated `k` inside its surplus element.
  const Case cases[] = {
      {"rename_velmora_job", R"({"jobId":"j","name":"a","name":"b"})",
       invalid("name", "rename_velmora_job", "duplicate field `name`")},
      {"rename_velmora_job", R"({"jobId":"j","jobId":"k","name":"n"})",
       invalid("jobId", "rename_velmora_job", "duplicate field `jobId`")},
      {"translate_rwkv_texts_with_api", R"({"request":{"text":"t","count":1,"text":"u"}})",
       invalid("request", "translate_rwkv_texts_with_api", "duplicate field `text`")},
      {"save_velmora_segments", R"({"jobId":"j","segments":[{"text":"a","count":1},{"text":"b","count":2,"count":3}]})",
       invalid("segments", "save_velmora_segments", "duplicate field `count`")},
      {"install_pdf2zh_pack", R"({"options":{"mirror":"m","mirror":"n"}})",
       invalid("options", "install_pdf2zh_pack", "duplicate field `mirror`")},
      {"install_pdf2zh_pack", R"({"options":null,"options":{"mirror":"m"}})",
       invalid("options", "install_pdf2zh_pack", "duplicate field `options`")},
      {"get_velmora_pdf_snapshot", R"({"jobId":"j","targetLang":"zh","targetLang":null})",
       invalid("targetLang", "get_velmora_pdf_snapshot", "duplicate field `targetLang`")},
      // Read in order: the first argument's own fault comes first.
      {"rename_velmora_job", R"({"jobId":5,"name":"a","name":"b"})",
       invalid("jobId", "rename_velmora_job", "invalid type: integer `5`, expected a string")},
      {"rename_velmora_job", R"({"jobId":"j","name":"n","extra":1,"extra":{"k":1,"k":2}})",
       R"(ok: {"jobId":"j","name":"n"})"},
      {"save_velmora_segments", R"({"jobId":"j","segments":[{"text":"a","count":1},{"text":"a","count":1}]})", "ok: 2"},
      // A key no field reads is skipped, repeated or not, as the file reader skips it.
      {"translate_rwkv_texts_with_api", R"({"request":{"text":"t","count":1,"note":1,"note":2}})", R"(ok: "tx1")"},
      {"translate_rwkv_texts_with_api", R"({"request":["t",4,{"k":1,"k":2}]})",
       invalid("request", "translate_rwkv_texts_with_api", "invalid length 3, expected fewer elements in array")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Uses `call_text`, since the repeats are lost once the text has become a plain value.
    EXPECT_EQ(text_of(call_text(c.command, c.args)), c.expected);
  }
  // Of the rename rows only the one with the repeated `extra` reaches the handler; the others are
  // refused while their arguments are being read.
  EXPECT_EQ(rename_calls_, 1);
}

// The request line itself: a member given twice refuses the whole text, whichever it is.
TEST(ReadRequestText, RefusesARepeatedMemberAndHandsOnTheArgumentsRepeats) {
  struct Row {
    const char* text;
    std::string error;  // empty: read
  };
  // `<the reader's>` is a marker, not an expected text: for that row the error must equal what
  // `json::parse` says about the same input. This checks that a syntax error is passed on
  // unchanged without fixing its wording here.
  const Row rows[] = {
      {R"({"cmd":"list_velmora_jobs","cmd":"clear_velmora_local_data"})", "duplicate field `cmd`"},
      {R"({"cmd":"load_velmora_job","args":{"jobId":"a"},"args":{"jobId":"b"}})", "duplicate field `args`"},
      {R"({"id":1,"cmd":"list_velmora_jobs","id":2})", "duplicate field `id`"},
      // The shell's body: its invoke key and its command name alike.
      {R"({"key":"k","command":"list_velmora_jobs","key":"k"})", "duplicate field `key`"},
      {R"({"key":"k","command":"a","command":"b","args":{}})", "duplicate field `command`"},
      {R"({"cmd":"x","args":{"a":1},"more":[{"k":1,"k":2}]})", ""},
      {R"({"cmd":"x",)", "<the reader's>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = commands::read_request_text(row.text, "args");
    if (row.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      // The row that gets here repeats `k` inside `more`, outside the arguments. Such a repeat
      // neither refuses the request nor appears in the list.
      EXPECT_TRUE(read->repeated_argument_keys.empty());
    } else {
      ASSERT_FALSE(read);
      // The parser is asked again only for the marker row; the other rows compare with their own
      // text.
      EXPECT_EQ(read.error(), row.error == "<the reader's>" ? json::parse(row.text).error() : row.error);
    }
  }
  auto nested =
      commands::read_request_text(R"({"cmd":"x","args":{"segments":[{"id":"s","id":"t"}],"jobId":"j"}})", "args");
  ASSERT_TRUE(nested);
  // The path starts inside the arguments, so "args" itself is not part of it, and a position in a
  // list is written as text. The repeated `id` of the first segment is therefore "segments", "0",
  // "id".
  EXPECT_EQ(nested->repeated_argument_keys, (std::vector<json::KeyPath>{{"segments", "0", "id"}}));
}

// Covers both ways to fail, a missing key and a wrong type, before the good call. That last call
// shows that the counter does move, so the zero before it means something.
TEST_F(DispatcherTest, AFailedArgumentNeverRunsTheCommand) {
  call("rename_velmora_job", R"({"jobId":"j"})");
  call("rename_velmora_job", R"({"jobId":1,"name":"n"})");
  EXPECT_EQ(rename_calls_, 0);
  call("rename_velmora_job", R"({"jobId":"j","name":"n"})");
  EXPECT_EQ(rename_calls_, 1);
}

TEST_F(DispatcherTest, ABytesPayloadFailsOnTheFirstKeyAndSuitsCommandsWithoutKeys) {
  // The text differs from the one for arguments given as a JSON array, which are reported as
  // lacking the key. Here the message says that the call carried bytes.
  Outcome out = call_with("load_velmora_job", commands::Payload(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(out.handled);
  EXPECT_EQ(text_of(out), invalid("jobId", "load_velmora_job",
                                  "command load_velmora_job expected a value for key jobId but the IPC call used "
                                  "a bytes payload"));
  // An empty byte payload is still a bytes payload. The command declares no keys, so nothing ever
  // asks the payload for one.
  EXPECT_EQ(text_of(call_with("cancel_velmora_translated_pdf", commands::Payload(std::vector<std::uint8_t>{}))),
            "ok: null");
}

TEST_F(DispatcherTest, DeclinesNamesThatAreNotCommandsOrHaveNoHandlerWithoutAnswering) {
  // Names are compared exactly: case, a trailing space, one extra letter or a prefix is enough to
  // make a different name.
  for (std::string_view name : {"Load_velmora_job", "load_velmora_job ", "load_velmora_jobs", "plugin:load_velmora_job",
                                "", "list_velmora_jobs" /* in the table, no handler registered here */}) {
    SCOPED_TRACE(std::string(name));
    Outcome out = call(name, R"({"jobId":"j"})");
    EXPECT_FALSE(out.handled);
    // Declining leaves the channel unused, so whoever called the dispatcher can still answer the
    // request in its own way.
    EXPECT_FALSE(out.result.has_value());
  }
  // The error for an unknown name is built by a separate function, not by the dispatcher. It
  // repeats the name as it was written, once in the message and once as the detail.
  EXPECT_EQ(commands::command_not_found("Load_velmora_job"),
            commands::CommandError(commands::ErrorCode::CommandNotFound, "Command Load_velmora_job not found",
                                   "Load_velmora_job"));
}

TEST_F(DispatcherTest, ByteResultsStayBytes) {
  Outcome out =
      call("render_velmora_pdf_page_as_png", R"({"jobId":"j","kind":"source","pageIndex":7,"targetWidth":1})");
  // Checks both layers, an answer that came and a success inside it, before the lines below
  // dereference them.
  ASSERT_TRUE(out.result && *out.result);
  ASSERT_TRUE((*out.result)->is_bytes());
  // The final 7 is the page index from the call, so the bytes are known to come from this handler
  // run.
  EXPECT_EQ((*out.result)->byte_data(), (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 7}));
}

TEST_F(DispatcherTest, SyncCommandsAnswerOnTheCallingThreadBeforeReturning) {
  Answers answers;
  ASSERT_TRUE(dispatcher_.dispatch_ipc_command({"cancel_velmora_translated_pdf", parse("{}"), answers.channel()}));
  // Read with no wait in between: a command that answered later, from another thread, could still
  // show zero here.
  EXPECT_EQ(answers.count(), 1);
  EXPECT_EQ(answers.thread(), std::this_thread::get_id());
}

// Serial commands return at once and run off the calling thread one at a time, in the order
// they came, answering in that order; a task command does not wait behind them.
TEST(DispatcherSerial, SerialCommandsRunOneAtATimeInOrderOffTheCallingThread) {
  commands::CommandRegistry registry;
  HeadlessShell shell;
  // Holds the save inside its handler until the test counts it down, which makes the overlap
  // certain instead of a matter of timing.
  std::latch release(1);
  std::mutex mutex;
  std::vector<std::string> ran;  // the handlers as they started and ended
  // Takes the lock because the handlers run on other threads than the test.
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    ran.push_back(std::move(what));
  };
  registry.add(stand_in("save_velmora_segments",
                        [&](const commands::CommandContext&, const commands::CommandArgs&) -> commands::CommandResult {
                          // The two records stand on either side of the wait. A serial command
                          // that overlapped with the save would put its own entry between them.
                          record("save");
                          release.wait();
                          record("save done");
                          return commands::Answer::json(std::string("saved"));
                        },
                        {{"segments", commands::decode_as<std::vector<FakeRequest>>()}}));
  registry.add(
      stand_in("load_velmora_job",
               [&](const commands::CommandContext&, const commands::CommandArgs& args) -> commands::CommandResult {
                 record("load " + args.string("jobId"));
                 return commands::Answer::json(args.string("jobId"));
               }));
  // Set from inside the task's handler, so the test learns that the handler started without
  // depending on its answer. A promise can be set only once, so this command may be dispatched
  // only once here.
  std::promise<void> task_ran;
  registry.add(stand_in("install_pdf2zh_pack",
                        [&](const commands::CommandContext&, const commands::CommandArgs&) -> commands::CommandResult {
                          task_ran.set_value();
                          return commands::Answer::null();
                        },
                        {{"options", commands::decode_as<FakeOptions>()}}));
  // The test means something only if the real table runs these two commands serially, so that is
  // checked before anything is dispatched.
  ASSERT_EQ(registry.find("save_velmora_segments")->mode, commands::RunMode::Serial);
  ASSERT_EQ(registry.find("load_velmora_job")->mode, commands::RunMode::Serial);
  commands::Dispatcher dispatcher(shell, registry);

  Answers save, load_a, load_b, task;
  ASSERT_TRUE(dispatcher.dispatch_ipc_command(
      {"save_velmora_segments", parse(R"({"jobId":"j","segments":[]})"), save.channel()}));
  ASSERT_TRUE(dispatcher.dispatch_ipc_command({"load_velmora_job", parse(R"({"jobId":"a"})"), load_a.channel()}));
  ASSERT_TRUE(dispatcher.dispatch_ipc_command({"load_velmora_job", parse(R"({"jobId":"b"})"), load_b.channel()}));
  ASSERT_TRUE(dispatcher.dispatch_ipc_command({"install_pdf2zh_pack", parse("{}"), task.channel()}));
  // The task runs while the save holds the strand; the loads wait for it.
  EXPECT_EQ(task_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The save is still held and both loads are queued behind it, so none of the three can have
  // answered, although the task that was dispatched last has already run.
  EXPECT_EQ(load_a.count() + load_b.count() + save.count(), 0);
  // Must come after the checks above; once the save is released, the serial commands may finish at
  // any moment.
  release.count_down();

  // Only the last command is waited for. Because answers come in order, the save and the first
  // load must have answered by then, and the lines below check this with `now`, which does not
  // wait.
  auto b = load_b.wait();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->json_text(), "\"b\"");
  ASSERT_TRUE(save.now() && load_a.now());
  EXPECT_EQ((*save.now())->json_text(), "\"saved\"");
  // Read without the lock: the second load adds the last entry before it answers, and that answer
  // has already been received.
  EXPECT_EQ(ran, (std::vector<std::string>{"save", "save done", "load a", "load b"}));
  EXPECT_NE(save.thread(), std::this_thread::get_id());
  EXPECT_NE(load_b.thread(), std::this_thread::get_id());
}

// A task command returns at once and reads, runs and answers on a run-time thread, including
// when its arguments cannot be read.
TEST(DispatcherTasks, TaskCommandsReturnAtOnceAndAnswerFromTheirTask) {
  commands::CommandRegistry registry;
  HeadlessShell shell;
  std::latch release(1);
  // Carries the id of the thread the handler runs on, and also tells the test that the handler has
  // started.
  std::promise<std::thread::id> handler_thread;
  registry.add(stand_in("install_pdf2zh_pack",
                        [&](const commands::CommandContext&, const commands::CommandArgs&) -> commands::CommandResult {
                          handler_thread.set_value(std::this_thread::get_id());
                          release.wait();
                          return commands::Answer::null();
                        },
                        {{"options", commands::decode_as<FakeOptions>()}}));
  commands::Dispatcher dispatcher(shell, registry);

  Answers ok;
  ASSERT_TRUE(dispatcher.dispatch_ipc_command({"install_pdf2zh_pack", parse("{}"), ok.channel()}));
  EXPECT_EQ(ok.count(), 0);  // still held inside the handler
  // Blocks until the handler is running, so from here on the first command is known to be held at
  // the latch.
  std::thread::id ran_on = handler_thread.get_future().get();
  EXPECT_NE(ran_on, std::this_thread::get_id());

  Answers bad;
  // Dispatched while the first command is still held, so its answer shows that one task does not
  // wait for another. The number 7 cannot be read as options, so the handler, whose promise can be
  // set only once, is not entered a second time.
  ASSERT_TRUE(dispatcher.dispatch_ipc_command({"install_pdf2zh_pack", parse(R"({"options":7})"), bad.channel()}));
  auto bad_result = bad.wait();
  ASSERT_TRUE(bad_result.has_value());
  EXPECT_EQ(bad_result->error(),
            commands::CommandError(commands::ErrorCode::InvalidArguments,
                                   "invalid args `options` for command `install_pdf2zh_pack`: invalid type: integer "
                                   "`7`, expected struct FakeOptions"));
  // Even a refusal comes from another thread, which shows that the arguments are read in the task
  // and not before the dispatch returns.
  EXPECT_NE(bad.thread(), std::this_thread::get_id());

  // Comes after the second command has answered; released earlier, the first could have finished
  // and the test would no longer show the two overlapping.
  release.count_down();
  auto ok_result = ok.wait();
  ASSERT_TRUE(ok_result && *ok_result);
  EXPECT_EQ((*ok_result)->json_text(), "null");
  // The answer is given on the thread that ran the handler, without a hop back to the caller.
  EXPECT_EQ(ok.thread(), ran_on);
}

TEST(DispatcherStates, AMissingSharedStateNamesTheParameterAndTheCommand) {
  commands::CommandRegistry registry;
  HeadlessShell shell;
  // The shell registers its shared states when it is built, so the state is taken out again before
  // the dispatch to create the gap.
  shell.states().remove(jobs::kPdfJobHooksState);
  bool ran = false;
  registry.add(stand_in("load_velmora_job",
                        [&](const commands::CommandContext&, const commands::CommandArgs&) -> commands::CommandResult {
                          ran = true;
                          return commands::Answer::null();
                        }));
  commands::Dispatcher dispatcher(shell, registry);
  Answers answers;
  // The dispatch still returns true. The name is a command with a handler, so the missing state is
  // reported as an answer and not by declining.
  ASSERT_TRUE(dispatcher.dispatch_ipc_command({"load_velmora_job", parse(R"({"jobId":"j"})"), answers.channel()}));
  auto result = answers.wait();
  ASSERT_TRUE(result.has_value() && !result->has_value());
  // The message has three parts: the state by its printed type, the name of the parameter that
  // wanted it, and the command. The printed type, `PdfTranslationCancelState`, is not the name of
  // the key constant removed above.
  EXPECT_EQ(
      result->error(),
      "state `PdfTranslationCancelState` is not registered, wanted as `cancelState` by command `load_velmora_job`");
  // The states are looked up before the handler runs, so a gap in start-up does not leave a
  // command half done.
  EXPECT_FALSE(ran);
}

// A handler is handed the objects its row declares, the ones start-up registered.
TEST(DispatcherStates, HandlersGetTheirDeclaredStatesAndTheHandleWhenTheRowTakesIt) {
  commands::CommandRegistry registry;
  HeadlessShell shell;
  registry.add(
      stand_in("clear_velmora_local_data",
               [&](const commands::CommandContext& context, const commands::CommandArgs&) -> commands::CommandResult {
                 const commands::StateStore& all = shell.states();
                 // Compares addresses, not values, so a copy of a state would fail the test. The
                 // whole chain collapses into one bool: the answer is "true" only if every
                 // comparison holds, and a "false" does not tell which one broke.
                 return commands::Answer::json(&context.app() == &shell &&
                                               &context.state(managed_rwkv::kRuntimeRegistryState) ==
                                                   all.find(managed_rwkv::kRuntimeRegistryState).get() &&
                                               &context.state(managed_rwkv::kInstallRegistryState) ==
                                                   all.find(managed_rwkv::kInstallRegistryState).get() &&
                                               &context.state(managed_pdf2zh::kPdf2zhInstallRegistryState) ==
                                                   all.find(managed_pdf2zh::kPdf2zhInstallRegistryState).get() &&
                                               &context.state(pdf_pages::kCancelState) ==
                                                   all.find(pdf_pages::kCancelState).get());
               }));
  commands::Dispatcher dispatcher(shell, registry);
  Answers answers;
  ASSERT_TRUE(dispatcher.dispatch_ipc_command({"clear_velmora_local_data", parse("{}"), answers.channel()}));
  auto result = answers.wait();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->json_text(), "true");
}

// What a row does not declare is refused where the handler asks for it, loudly: a handler
// reading an undeclared state, or the handle its row does not take, aborts naming both.
TEST(DispatcherStatesDeathTest, AHandlerAskingForWhatItsRowDoesNotDeclareAborts) {
  // The shell runs threads of its own, and a plain fork carries over only the calling one. In this
  // style gtest starts the test program afresh for the child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* row;
    commands::CommandHandler handler;
    // gtest matches this as a pattern against what the dying process writes to stderr, so
    // characters with a meaning in regular expressions would need escaping.
    const char* message;
  };
  const Case cases[] = {
      // The worker status declares the worker state only.
      {"get_pdf2zh_worker_status",
       [](const commands::CommandContext& ctx, const commands::CommandArgs&) -> commands::CommandResult {
         (void)ctx.state(pdf_pages::kPngCacheState);
         // Reached only if the request above did not abort. The command would then answer
         // normally, the statement would end without dying, and the test would fail.
         return commands::Answer::null();
       },
       "command `get_pdf2zh_worker_status` asked for the state `PngCache`, which its row does not declare"},
      // The store's view of the run slot is another key than the slot, though both print its type.
      {"load_velmora_job",
       [](const commands::CommandContext& ctx, const commands::CommandArgs&) -> commands::CommandResult {
         (void)ctx.state(pdf_pages::kCancelState);
         return commands::Answer::null();
       },
       "command `load_velmora_job` asked for the state `PdfTranslationCancelState`, which its row does not declare"},
      {"get_pdf2zh_worker_status",
       [](const commands::CommandContext& ctx, const commands::CommandArgs&) -> commands::CommandResult {
         (void)ctx.app();
         return commands::Answer::null();
       },
       "command `get_pdf2zh_worker_status` asked for the application handle, which its row does not take"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Registry, shell and dispatcher are all built inside the statement, so they exist only in the
    // child process. The wait at its end is needed because a command may run on another thread:
    // without it the child could leave the statement before the handler has reached its abort.
    EXPECT_DEATH(
        {
          commands::CommandRegistry registry;
          HeadlessShell shell;
          registry.add(stand_in(c.row, c.handler));
          commands::Dispatcher dispatcher(shell, registry);
          Answers answers;
          (void)dispatcher.dispatch_ipc_command({c.row, parse(R"({"jobId":"j"})"), answers.channel()});
          (void)answers.wait();
        },
        c.message);
  }
}

TEST(CommandError, CrossesAsItsCodeTheCoresTextAndADetailOnlyWhenThereIsOne) {
  const struct {
    commands::CommandError error;
    // Compared as exact text, so the order of members counts: code, message, then detail.
    std::string_view json;
  } cases[] = {
      {commands::CommandError("无法读取 \"a.pdf\""), R"({"code":"generic","message":"无法读取 \"a.pdf\""})"},
      {commands::CommandError(commands::ErrorCode::Cancelled, "已取消"), R"({"code":"cancelled","message":"已取消"})"},
      {commands::command_not_found("pdf_x"),
       R"({"code":"command-not-found","message":"Command pdf_x not found","detail":"pdf_x"})"},
  };
  // The first two errors have no detail, and the member is left out altogether instead of being
  // written as null or empty. Quotes in a message are escaped, while the Chinese characters go
  // through as they are.
  for (const auto& c : cases) EXPECT_EQ(commands::command_error_json(c.error), c.json) << c.error;
  // A bare text answers as the generic code, so an operation's string error passes unchanged.
  commands::CommandResult bare =
      commands::answer_with(std::expected<std::string, std::string>(std::unexpected("坏了")));
  EXPECT_EQ(bare.error(), commands::CommandError(commands::ErrorCode::Generic, "坏了"));
}

TEST(AnswerChannel, DeliversOnlyTheFirstAnswer) {
  int delivered = 0;
  commands::AnswerChannel channel([&](commands::CommandResult) { ++delivered; });
  // Checked before the first answer as well, so that the true below is known to come from
  // answering.
  EXPECT_FALSE(channel.answered());
  channel.answer(commands::Answer::null());
  // The second answer is dropped quietly: it neither reaches the callback nor fails, so the count
  // stays at one.
  channel.answer(commands::Answer::null());
  EXPECT_TRUE(channel.answered());
  EXPECT_EQ(delivered, 1);
}

TEST(CommandRegistryDeathTest, RefusesBadRegistrations) {
  // Needed for the same reason as in the states death test; the flag is set in each death test
  // that relies on it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Shared by all the statements below. It never runs, since each of them is meant to die while
  // registering.
  auto handler = [](const commands::CommandContext&, const commands::CommandArgs&) -> commands::CommandResult {
    return commands::Answer::null();
  };
  // The first `add` is valid and must pass; the message shows that the second one is what ends the
  // process.
  EXPECT_DEATH(
      {
        commands::CommandRegistry registry;
        registry.add(stand_in("load_velmora_job", handler));
        registry.add(stand_in("load_velmora_job", handler));
      },
      "registered twice");
  // `stand_in` finds no such row and builds one from the bare name, with a handler, so the name is
  // what is wrong with it.
  EXPECT_DEATH(
      {
        commands::CommandRegistry registry;
        registry.add(stand_in("Load_velmora_job", handler));
      },
      "not a command");
  EXPECT_DEATH(
      {
        commands::CommandRegistry registry;
        registry.add(stand_in("load_velmora_job", nullptr));
      },
      "no handler");
  // The real row has a decoder for `segments`, but `stand_in` clears it and none is given here.
  // The fault thus shows at registration and not at the first call.
  EXPECT_DEATH(
      {
        commands::CommandRegistry registry;
        registry.add(stand_in("save_velmora_segments", handler));
      },
      "no decoder for the record argument `segments`");
  // The opposite case: `jobId` is a plain string, so a decoder on it would have nothing to do and
  // is refused.
  EXPECT_DEATH(
      {
        commands::CommandRegistry registry;
        registry.add(stand_in("load_velmora_job", handler, {{"jobId", commands::decode_as<FakeOptions>()}}));
      },
      "not a record argument");
}

TEST(CommandRegistry, FindsOnlyWhatWasAdded) {
  commands::CommandRegistry registry;
  registry.add(stand_in("probe_pdf_runtime",
                        [](const commands::CommandContext&, const commands::CommandArgs&) -> commands::CommandResult {
                          return commands::Answer::null();
                        }));
  const commands::CommandRow* found = registry.find("probe_pdf_runtime");
  // Stops the test on a null pointer, which the next line would dereference.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "probe_pdf_runtime");
  // A name that was not added gives a null pointer and not an error, so callers of `find` have to
  // check before using the row.
  EXPECT_EQ(registry.find("get_pdf2zh_status"), nullptr);
}

}  // namespace
}  // namespace app
}  // namespace velmora
