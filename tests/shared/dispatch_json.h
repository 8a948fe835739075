// dispatch_json.h: a command dispatched as the web view sends it, its answer read as text.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "platform/json/reader.h"

namespace velmora::test {

inline std::string failure_text(const commands::CommandError& error) {
  if (error.code == commands::ErrorCode::Generic) return "error: " + error.message;
  return "error[" + std::string(commands::error_code_text(error.code)) + "]: " + error.message;
}

// Dispatches `name` with the JSON arguments; the future holds the answer's JSON text, or
// "error: " + its error text, "error[<code>]: " + its text when the failure has a code other
// than generic.
inline std::future<std::string> dispatch_json(const commands::Dispatcher& dispatcher, std::string name,
                                              std::string_view args_json) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  auto args = json::parse(args_json);
  EXPECT_TRUE(args.has_value()) << args_json;
  commands::Invocation invocation{std::move(name), commands::Payload(std::move(*args)),
                                  commands::AnswerChannel([promise](commands::CommandResult r) {
                                    promise->set_value(r ? r->json_text() : failure_text(r.error()));
                                  })};
  EXPECT_TRUE(dispatcher.dispatch_ipc_command(std::move(invocation)));
  return future;
}

}  // namespace velmora::test
