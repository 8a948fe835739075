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

// Dispatches `name` with the JSON arguments; the future holds the answer's JSON text, or
// "error: " + its error text.
inline std::future<std::string> dispatch_json(const commands::Dispatcher& dispatcher, std::string name,
                                              std::string_view args_json) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  auto args = json::parse(args_json);
  EXPECT_TRUE(args.has_value()) << args_json;
  commands::Invocation invocation{std::move(name), commands::Payload(std::move(*args)),
                                  commands::AnswerChannel([promise](commands::CommandResult r) {
                                    promise->set_value(r ? r->json_text() : "error: " + r.error());
                                  })};
  EXPECT_TRUE(dispatcher.dispatch_ipc_command(std::move(invocation)));
  return future;
}

}  // namespace velmora::test
