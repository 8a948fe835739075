/*
 * Downloads a generated file from a local test server, starting at an offset, and checks the
 * request the server saw against the head and body that came back. The cases cross two choices:
 * whether the server honours the range, and whether the caller passes its own client settings.
 */
#include "platform/stream_download.h"

#include <gtest/gtest.h>

#include "peers/download_server/download_server.h"

namespace velmora::http {
namespace {

// The download-host stand-in, with and without honouring the range; the stream's own limits and a
// caller's client settings must ask for it alike.
TEST(StreamGet, AStartOffsetAsksForTheRestAndTheHeadTellsWhatCame) {
  auto server = peers::DownloadServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::string body = peers::generated_bytes(0, 50'000);
  (*server)->add_file("f", body);
  struct Case {
    const char* name;
    bool honor;
    bool own_client;
    std::uint16_t status;
    std::optional<std::string> content_range;
    std::string received;
  };
  // Content-Range counts both ends, so 30000-49999 is 20,000 bytes of the 50,000.
  const Case cases[] = {
      {"206 from the offset", true, false, 206, "bytes 30000-49999/50000", body.substr(30'000)},
      {"200 with the whole file", false, false, 200, std::nullopt, body},
      {"206 through a caller's client", true, true, 206, "bytes 30000-49999/50000", body.substr(30'000)},
      {"200 through a caller's client", false, true, 200, std::nullopt, body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*server)->script("f", peers::DownloadFileScript{.honor_range = c.honor});
    StreamGetOptions options;
    options.url = (*server)->url("f");
    options.start_offset = 30'000;
    // Without the environment's proxy, a setting on the machine cannot divert the request.
    if (c.own_client) options.client = ClientOptions{.timeout_ms = 5'000, .use_environment_proxy = false};
    StreamHead head;
    std::string received;
    auto result = stream_get(
        options,
        [&](const StreamHead& h) -> std::expected<void, std::string> {
          head = h;
          return {};
        },
        [&](std::string_view piece) -> std::expected<void, std::string> {
          // The body may come in several pieces, so they are appended in order.
          received += piece;
          return {};
        });
    // A server that ignores the range is no error: the caller has to tell 200 from 206 by the head
    // before it appends to a partial file.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.content_range, c.content_range);
    EXPECT_EQ(head.content_length, c.received.size());
    EXPECT_TRUE(received == c.received);
    EXPECT_EQ((*server)->requests().back().range, "bytes=30000-");
  }
}

}  // namespace
}  // namespace velmora::http
