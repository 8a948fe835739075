#include "platform/http_status.h"

#include <gtest/gtest.h>

namespace velmora::http {
namespace {

TEST(HttpStatus, NamesTheReasonPhrase) {
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(0), std::nullopt);
}

}  // namespace
}  // namespace velmora::http
