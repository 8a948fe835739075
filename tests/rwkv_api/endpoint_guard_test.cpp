#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "rwkv_api/endpoint_guard.h"

namespace velmora::rwkv_api {
namespace {

// Refuses one address with its own message and counts the questions.
class OneAddress : public EndpointGuard {
 public:
  OneAddress(std::string address, std::string message) : address_(std::move(address)), message_(std::move(message)) {}
  std::optional<std::string> refuse_request_to(std::string_view base_url) override {
    ++asked;
    if (base_url == address_) return message_;
    return std::nullopt;
  }
  int asked = 0;

 private:
  std::string address_;
  std::string message_;
};

TEST(EndpointGuards, AskEachGuardFromItsAddUntilItsRemoveAndOnlyTheirOwn) {
  EndpointGuards guards;
  EndpointGuards other_app;
  OneAddress first("http://127.0.0.1:7000", "first");
  OneAddress second("http://127.0.0.1:7000", "second");
  OneAddress elsewhere("http://127.0.0.1:7001", "elsewhere");
  EXPECT_EQ(guards.refusal("http://127.0.0.1:7000"), std::nullopt);

  guards.add(first);
  guards.add(second);
  guards.add(elsewhere);
  // The first refusal in order of adding wins; an address no guard knows passes.
  EXPECT_EQ(guards.refusal("http://127.0.0.1:7000"), "first");
  EXPECT_EQ(guards.refusal("http://127.0.0.1:7001"), "elsewhere");
  EXPECT_EQ(guards.refusal("http://127.0.0.1:7002"), std::nullopt);
  // Another app's guards know none of them.
  EXPECT_EQ(other_app.refusal("http://127.0.0.1:7000"), std::nullopt);

  guards.remove(first);
  const int asked_before = first.asked;
  EXPECT_EQ(guards.refusal("http://127.0.0.1:7000"), "second");
  EXPECT_EQ(first.asked, asked_before);
}

}  // namespace
}  // namespace velmora::rwkv_api
