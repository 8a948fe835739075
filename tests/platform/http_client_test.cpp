/*
 * Drives the HTTP client against servers on the loopback interface, so that each test controls
 * exactly what is sent, when, and where it breaks off. A test builds a peer with a reply function,
 * sends a request through a fresh client, and then checks the response, the error kind or the
 * request as the peer saw it. A send returns once the head is in, and the body is read afterwards,
 * so many tests expect the send to succeed and the read to fail. Timing tests pair long pauses at
 * the peer with short bounds on the client's side. The last test needs no server: it covers how
 * addresses are shown without their secrets and which proxy addresses are accepted.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "peers/loopback_http_server.h"
#include "platform/text_decoding.h"
#include "shared/peak_memory.h"
#include "shared/socket_reads.h"
#include "shared/wait_for.h"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using peers::Connection;
using peers::HttpRequest;
using peers::LoopbackHttpServer;

// A loopback server that keeps the last request it saw.
struct Peer {
  std::unique_ptr<LoopbackHttpServer> server;
  // Guards the last request, which is written by the server's handler and read by the test.
  std::mutex mutex;
  std::optional<HttpRequest> last;

  // The handler captures this object's address, so a peer has to stay where it was built; the
  // mutex member already rules out copies and moves. The request is stored before the reply
  // function runs, so a test that holds a response can rely on finding it.
  explicit Peer(std::function<void(const HttpRequest&, Connection&)> reply) {
    auto started = LoopbackHttpServer::start([this, reply](const HttpRequest& r, Connection& c) {
      {
        // Held only while the request is copied. A reply that sleeps for seconds must not keep the
        // lock.
        std::lock_guard lock(mutex);
        last = r;
      }
      reply(r, c);
    });
    EXPECT_TRUE(started.has_value());
    server = std::move(*started);
  }
  // Call this only after a request has arrived, for example once a response is in hand: before
  // that there is nothing to return. It gives a copy, so the caller needs no lock.
  HttpRequest seen() {
    std::lock_guard lock(mutex);
    return *last;
  }
  std::string url(std::string_view path = "/x") const { return server->base_url() + std::string(path); }
};

// A new client for each call, with a time-out long enough for any prompt peer. It honours the
// environment's proxy settings unless told otherwise.
Client client(std::uint64_t timeout_ms = 5'000, bool proxy = true) {
  auto c = Client::create({.timeout_ms = timeout_ms, .use_environment_proxy = proxy});
  EXPECT_TRUE(c.has_value());
  return *c;
}

Request post(std::string url, std::vector<Header> headers = {}, std::string body = "{}") {
  return Request{.method = "POST", .url = std::move(url), .headers = std::move(headers), .body = std::move(body)};
}

// Sets the address alone and leaves the method, headers, body and size bound at the defaults of a
// request.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

TEST(HttpClient, PostsHeadersInOrderWithEmptyValuesAndNoExpect) {
  Peer peer([](const HttpRequest&, Connection& c) {
    c.write(peers::http_reply(201, "application/json", "{\"ok\":true}", {{"X-Reply", "yes"}}));
  });
  // A body above curl's 1 KiB threshold, where it would otherwise add "Expect: 100-continue".
  const std::string body(4096, 'b');
  // The empty token is the hard part: curl takes a header with nothing after its colon as an order
  // to leave it out, so an empty value has to be passed in another form to reach the peer.
  auto response = client().send(post(peer.url("/v1/batch"), {{"X-Internal-Token", ""}, {"Accept", "*/*"}}, body));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 201);
  // Sent as "X-Reply" and asked for in lower case: the lookup ignores case.
  EXPECT_EQ(response->header("x-reply"), "yes");
  auto text = response->read_text();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"ok\":true}");

  HttpRequest seen = peer.seen();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/batch");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.header("X-Internal-Token"), "");
  EXPECT_EQ(seen.header("Accept"), "*/*");
  EXPECT_FALSE(seen.header("Expect").has_value());
  // 99 stands for not found. If the token header is missing, its place stays at 99 and the
  // comparison below fails.
  std::size_t token_at = 99, accept_at = 99;
  for (std::size_t i = 0; i < seen.headers.size(); ++i) {
    if (seen.headers[i].first == "X-Internal-Token") token_at = i;
    if (seen.headers[i].first == "Accept") accept_at = i;
  }
  EXPECT_LT(token_at, accept_at);
}

TEST(HttpClient, RefusesBadHeadersAndOtherSchemesBeforeConnecting) {
  Peer peer([](const HttpRequest&, Connection& c) { c.write(peers::http_reply(200, "text/plain", "x")); });
  struct Case {
    const char* name;
    Request request;
  };
  // A line feed or carriage return would end the header line early and turn the rest of the value
  // into a header of its own, as "Injected: 1" shows. The last three rows are refused for their
  // address instead, with the same error kind.
  const Case cases[] = {
      {"line feed in a value", post(peer.url(), {{"X-Internal-Token", "a\nb"}})},
      {"carriage return in a value", post(peer.url(), {{"X-Internal-Token", "a\rInjected: 1"}})},
      {"DEL in a value", post(peer.url(), {{"X-Internal-Token", "a\x7f"}})},
      {"non-ASCII in a value", post(peer.url(), {{"X-Internal-Token", "p\xC3\xA9"}})},
      {"space in a name", post(peer.url(), {{"Bad Name", "v"}})},
      {"file scheme", post("file:///etc/passwd")},
      {"ftp scheme", post("ftp://127.0.0.1/x")},
      {"unparsable URL", post("http://[::1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client().send(c.request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::InvalidRequest);
    // The refused value never appears in the message.
    EXPECT_EQ(response.error().message.find("Injected"), std::string::npos);
  }
  // Counted before the tab request below, which does connect. Up to here no row may have opened a
  // connection, not even one whose address was good and only the header bad.
  EXPECT_EQ(peer.server->connection_count(), 0u);
  // A tab is allowed.
  EXPECT_TRUE(client().send(post(peer.url(), {{"X-Internal-Token", "a\tb"}})).has_value());
}

// To curl a time-out of 0 means no limit at all, so the client has to treat 0 itself, before a
// transfer starts.
TEST(HttpClient, ZeroTimeOutTimesOutAtOnceWithoutConnecting) {
  Peer peer([](const HttpRequest&, Connection& c) { c.write(peers::http_reply(200, "text/plain", "x")); });
  auto response = client(0).send(post(peer.url()));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(peer.server->connection_count(), 0u);
}

TEST(HttpClient, TimeOutCoversTheHeadAndTheBody) {
  // The pause of 5 seconds is far beyond the 200 ms allowed, so the send itself must give up while
  // it waits for the head.
  Peer slow_head([](const HttpRequest&, Connection& c) {
    c.sleep_for(5s);
    c.write(peers::http_reply(200, "text/plain", "late"));
  });
  auto head = client(200).send(post(slow_head.url()));
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, ErrorKind::TimedOut);

  Peer slow_body([](const HttpRequest&, Connection& c) {
    // Promises 10 bytes and sends 5. The head arrives at once, so the send succeeds and the
    // time-out strikes in the read: the time allowed does not end with the head.
    c.write(peers::http_reply_head(200, "text/plain", 10) + "abcde");
    c.sleep_for(5s);
    c.write("fghij");
  });
  auto response = client(300).send(post(slow_body.url()));
  ASSERT_TRUE(response.has_value());
  auto body = response->read_bytes();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, ErrorKind::TimedOut);
}

TEST(HttpClient, HeadArrivesBeforeASlowBodyAndChunksStream) {
  Peer peer([](const HttpRequest&, Connection& c) {
    c.write(peers::http_reply_head(200, "text/plain", 10) + "abcde");
    c.sleep_for(300ms);
    c.write("fghij");
  });
  // Taken before the send, so the recorded arrival of the head can be checked against a point that
  // surely came earlier.
  const auto start = Clock::now();
  auto response = client().send(post(peer.url()));
  ASSERT_TRUE(response.has_value());
  EXPECT_GE(response->head_arrived_at(), start);
  std::vector<std::string> pieces;
  for (;;) {
    // A chunk read has three outcomes: an error, an empty optional at the end of the body, or some
    // bytes. The inner value may be looked at only after the outer check.
    auto chunk = response->read_chunk();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
    if (!*chunk) break;
    pieces.push_back(**chunk);
  }
  // Taken after the last chunk, so it includes the peer's pause of 300 ms. The check below asks
  // for just 200 ms between the head and this point, which leaves room for scheduling delays.
  const auto done = Clock::now();
  // The pause keeps the halves apart, so at least two pieces are expected. The exact number is
  // left open, as the network may split them further.
  ASSERT_GE(pieces.size(), 2u);
  std::string all;
  for (const auto& p : pieces) all += p;
  EXPECT_EQ(all, "abcdefghij");
  // The head came with the first half, well before the second.
  EXPECT_GE(done - response->head_arrived_at(), 200ms);
  EXPECT_GE(response->timings().total, response->timings().first_byte);
}

TEST(HttpClient, CancelFlagAbandonsTheWaitForTheHeadAndForTheBody) {
  std::atomic<bool> arrived{false};
  Peer hanging([&](const HttpRequest&, Connection& c) {
    arrived = true;
    c.sleep_for(30s);
  });
  std::atomic<bool> cancel{false};
  std::thread setter([&] {
    // Waits until the peer has the request, so the cancel meets a client that is waiting for the
    // head and not one still connecting.
    EXPECT_TRUE(velmora::test::wait_until([&] { return arrived.load(); }, 30s, "the request at the peer"));
    cancel.store(true);
  });
  const auto start = Clock::now();
  // The client would wait 60 seconds and the peer sleeps for 30. Only the flag can end this within
  // the 2 seconds checked below.
  auto response = client(60'000).send(post(hanging.url()), &cancel);
  // Joined before any assertion that can leave the test: destroying a thread that is still
  // joinable ends the whole program.
  setter.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(ms_since(start), 2'000);

  // The first part of the body is sent once the head is in hand, so only the read takes it in:
  // when it has, the read is under way and the flag meets it there.
  std::atomic<bool> send_part{false};
  std::atomic<bool> part_sent{false};
  Peer stalling([&](const HttpRequest&, Connection& c) {
    c.write(peers::http_reply_head(200, "text/plain", 10));
    while (!send_part.load()) {
      // A sleep that answers false ends the handler, so this loop does not go on when the wait is
      // broken off.
      if (!c.sleep_for(2ms)) return;
    }
    c.write("abc");
    part_sent = true;
    c.sleep_for(30s);
  });
  std::atomic<bool> cancel_body{false};
  // The head comes at once, so this send succeeds while the flag is still clear. The same flag is
  // then handed to the read.
  auto stalled = client(60'000).send(post(stalling.url()), &cancel_body);
  ASSERT_TRUE(stalled.has_value());
  std::thread body_setter([&] {
    // Released only now, with the head already received. The wait that follows needs both facts,
    // that the part was sent and that the client has taken it in; the first alone could still
    // leave the bytes unread in the socket.
    send_part = true;
    EXPECT_TRUE(velmora::test::wait_until(
        [&] { return part_sent.load() && velmora::test::client_has_read_everything(stalling.server->port()); }, 30s,
        "the first part read"));
    cancel_body.store(true);
  });
  const auto read_start = Clock::now();
  auto body = stalled->read_bytes(&cancel_body);
  body_setter.join();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(ms_since(read_start), 2'000);

  // A flag already set sends nothing.
  std::atomic<bool> set{true};
  // The peer would hold the request for 30 seconds and the client allows 5, so without a check of
  // the flag this would end as a time-out, not as cancelled.
  auto refused = client().send(post(hanging.url()), &set);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Cancelled);
}

// A client that keeps connections sends one request after the other over one connection, and
// never reuses one whose exchange was dropped before its end; other clients connect anew for
// every request.
TEST(HttpClient, KeepsConnectionsOnlyWhenAskedAndOnlyAfterAWholeExchange) {
  auto server = LoopbackHttpServer::start(
      [](const HttpRequest& r, Connection& c) {
        if (r.target == "/slow") {
          // Half the body, a pause, the rest: a client may leave in between.
          c.write(peers::http_reply_head(200, "text/plain", 4, {}, c.keeps_alive()) + "sl");
          // The rest is sent only if the pause ran its course. It breaks off when the connection
          // is gone.
          if (c.sleep_for(300ms)) c.write("ow");
          return;
        }
        c.write(peers::http_reply(200, "text/plain", "ok", {}, c.keeps_alive()));
      },
      0, peers::ServerOptions{.keep_alive = true});
  ASSERT_TRUE(server.has_value());
  const std::string base = (*server)->base_url();
  struct Case {
    const char* name;
    bool reuse;
    std::size_t connections;
  };
  // Four requests each: one connection in all when they are kept, one for every request when they
  // are not.
  for (const Case c : {Case{"kept", true, 1}, Case{"fresh each time", false, 4}}) {
    SCOPED_TRACE(c.name);
    // Both rows and the part after them share one server, so connections are counted as a
    // difference from here.
    const std::size_t before = (*server)->connection_count();
    // The proxy is switched off, since connections made to a proxy would not show in this server's
    // count.
    auto keeper = Client::create({.timeout_ms = 5'000, .use_environment_proxy = false, .reuse_connections = c.reuse});
    ASSERT_TRUE(keeper.has_value());
    for (int i = 0; i < 4; ++i) {
      auto reply = keeper->send(get(base + "/x"));
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      // Reading to the end of the body completes the exchange, which is what frees the connection
      // for the next request.
      EXPECT_EQ(*reply->read_text(), "ok");
    }
    EXPECT_EQ((*server)->connection_count() - before, c.connections);
  }

  // A reply dropped in the middle of its body leaves its connection closed, not pooled.
  auto keeper = Client::create({.timeout_ms = 5'000, .use_environment_proxy = false, .reuse_connections = true});
  const std::size_t before = (*server)->connection_count();
  { auto dropped = keeper->send(get(base + "/slow")); }
  // The dropped response went out of scope before this send, with half its body unread. Reusing
  // its connection could deliver "ow" as the start of this reply.
  auto next = keeper->send(get(base + "/x"));
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(*next->read_text(), "ok");
  // One connection for the abandoned request and a new one for the request after it. A count of 1
  // would mean the broken connection was used again.
  EXPECT_EQ((*server)->connection_count() - before, 2u);
}

TEST(HttpClient, DoesNotFollowRedirects) {
  Peer peer([](const HttpRequest&, Connection& c) {
    // The target is a local file, so following it would leave HTTP altogether. The 302 must come
    // back as an ordinary response, its own body still readable.
    c.write(peers::http_reply(302, "text/plain", "moved", {{"Location", "file:///etc/passwd"}}));
  });
  auto response = client().send(post(peer.url()));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->read_text().value_or(""), "moved");
}

TEST(HttpClient, ReportsTransportFailures) {
  // A body cut short: the head is fine, the read fails.
  Peer truncating(
      [](const HttpRequest&, Connection& c) { c.write(peers::http_reply_head(200, "text/plain", 100) + "short"); });
  auto response = client().send(post(truncating.url()));
  // The head is complete and valid, so the send succeeds. The 95 missing bytes show only when the
  // connection closes during the read.
  ASSERT_TRUE(response.has_value());
  auto body = response->read_bytes();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, ErrorKind::Transport);

  // Nothing listening: the send fails.
  std::string dead_url;
  {
    // Started just to obtain a port and gone at the end of the block, so the address is well
    // formed but nothing listens on it.
    Peer gone([](const HttpRequest&, Connection&) {});
    dead_url = gone.url();
  }
  auto refused = client().send(post(dead_url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Transport);
  EXPECT_FALSE(refused.error().message.empty());
}

TEST(HttpClient, DecodesTheBodyByItsCharsetAndLossily) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string bytes;
    std::string text;
  };
  // Some literals are split, as in "a\xFF" and "b", because a hex escape takes in every hex digit
  // that follows and "b" is one. An unknown charset is no error: the bytes are read as UTF-8, and
  // the bad one is replaced.
  const Case cases[] = {
      {"UTF-8 by default", "text/plain", "h\xC3\xA9", "h\xC3\xA9"},
      {"invalid UTF-8 becomes U+FFFD", "application/json",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"Latin-1 named", "text/plain; charset=ISO-8859-1", "h\xE9", "h\xC3\xA9"},
      {"quoted charset", "text/plain; charset=\"iso-8859-1\"", "\xE9", "\xC3\xA9"},
      {"unknown charset falls back to UTF-8", "text/plain; charset=no-such-set", "ok\xFF", "ok\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(
        [&](const HttpRequest&, Connection& conn) { conn.write(peers::http_reply(200, c.content_type, c.bytes)); });
    auto response = client().send(post(peer.url()));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->read_text().value_or("<error>"), c.text);
  }
  EXPECT_EQ(text::charset_of_content_type("application/json"), std::nullopt);
  // The parameter's name matches in any case and the spaces around it are dropped, while the value
  // comes back as written.
  EXPECT_EQ(text::charset_of_content_type("text/html;Charset = UTF-8 ;q=1"), "UTF-8");
  // Two bytes of a three-byte character give one replacement character, not one for each byte.
  EXPECT_EQ(text::decode_lossy("\xE4\xBD", "utf-8"), "\xEF\xBF\xBD");
}

// A body over the request's bound stops the transfer as it arrives: an endless or a huge answer
// costs no more than the bound, whichever way it is read.
TEST(HttpClient, StopsABodyOverItsBoundAsItArrives) {
  // This peer declares no length, so the bound can be noticed only by counting what arrives. The
  // next one declares 500 MiB up front, and both must end the same way.
  Peer endless(
      [](const HttpRequest&, Connection& c) { peers::write_large_reply(c, "application/json", std::nullopt); });
  Peer huge([](const HttpRequest&, Connection& c) {
    peers::write_large_reply(c, "application/json", std::uint64_t{500} << 20);
  });
  // Resets the high-water mark, so the memory check at the end measures these four transfers and
  // not earlier tests.
  test::reset_peak_memory();
  const auto started = Clock::now();
  for (Peer* peer : {&endless, &huge}) {
    for (bool whole : {true, false}) {
      Request request = get(peer->url());
      request.max_body_bytes = std::uint64_t{3} << 20;
      auto response = client(60'000).send(request);
      // Even a declared length far over the bound does not fail the send. The refusal comes with
      // the read, so callers have to check there.
      ASSERT_TRUE(response.has_value());
      std::uint64_t taken = 0;
      // Starts as success, so a body that ends normally leaves it that way and fails the assertion
      // below.
      std::expected<void, Error> outcome;
      if (whole) {
        auto body = response->read_text();
        if (!body) outcome = std::unexpected(body.error());
      } else {
        for (;;) {
          auto piece = response->read_chunk();
          if (!piece) {
            outcome = std::unexpected(piece.error());
            break;
          }
          if (!*piece) break;
          taken += (*piece)->size();
        }
      }
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, ErrorKind::TooLarge);
      EXPECT_EQ(outcome.error().for_user(), "服务返回的内容超过 3 MiB 的上限，已停止读取");
      // What was handed out before the stop stays within the bound too. It counts only the
      // chunk-wise reads and is 0 when the body is read whole.
      EXPECT_LE(taken, std::uint64_t{3} << 20);
    }
  }
  EXPECT_LT(ms_since(started), 10'000);
  // Well under the 500 MiB the second peer offers, so a client that buffered the whole reply
  // before checking would be caught.
  EXPECT_LT(test::peak_memory_mib(), 300u);

  // Without a bound of its own a request takes 1 MiB; exactly the bound passes.
  Peer exact(
      [](const HttpRequest&, Connection& c) { peers::write_large_reply(c, "text/plain", kDefaultMaxBodyBytes); });
  auto whole = client().send(get(exact.url()));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->read_bytes().value_or("").size(), kDefaultMaxBodyBytes);
  Peer one_more(
      [](const HttpRequest&, Connection& c) { peers::write_large_reply(c, "text/plain", kDefaultMaxBodyBytes + 1); });
  auto over = client().send(get(one_more.url()));
  ASSERT_TRUE(over.has_value());
  // One byte more than the body that passed just above: the bound itself is still allowed.
  EXPECT_EQ(over->read_bytes().error().kind, ErrorKind::TooLarge);
  // 1536 bytes are 1.5 times 1024. Below one KiB the size is given in plain bytes.
  EXPECT_EQ(size_text(1536), "1.5 KiB");
  EXPECT_EQ(size_text(300), "300 字节");
}

TEST(HttpClient, StrictTextRefusesBytesThatDoNotDecode) {
  struct Case {
    std::string content_type;
    std::string bytes;
    std::optional<std::string> text;
  };
  // The same kinds of bytes that the lossy reading repairs are refused here: a stray byte, and a
  // character cut after two of its three bytes. In Latin-1 the byte E9 is a whole character, so
  // that row passes although it is not valid UTF-8.
  const Case cases[] = {
      {"application/json",
       "a\xFF"
       "b",
       std::nullopt},
      {"application/json", "\xE4\xBD", std::nullopt},
      {"application/json", "h\xC3\xA9", "h\xC3\xA9"},
      {"text/plain; charset=ISO-8859-1", "h\xE9", "h\xC3\xA9"},
      {"text/plain; charset=UTF-16LE", "a", std::nullopt},  // half a code unit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.bytes);
    Peer peer(
        [&](const HttpRequest&, Connection& conn) { conn.write(peers::http_reply(200, c.content_type, c.bytes)); });
    auto response = client().send(post(peer.url()));
    ASSERT_TRUE(response.has_value());
    // No cancel flag is passed; the second argument is what turns replacement characters into an
    // error.
    auto text = response->read_text(nullptr, Decoding::Strict);
    if (c.text) {
      EXPECT_EQ(text.value_or("<error>"), *c.text);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().kind, ErrorKind::BadText);
      // Only the beginning of the text is compared, so one check serves all the refused rows.
      EXPECT_TRUE(text.error().for_user().starts_with("服务返回的内容不是有效的 ")) << text.error().for_user();
    }
  }
}

TEST(HttpClient, SaysTransportFailuresInChineseAndKeepsCurlsWords) {
  Peer slow([](const HttpRequest&, Connection& c) {
    c.write(peers::http_reply_head(200, "text/plain", 100) + "part");
    c.sleep_for(5s);
  });
  // One second exactly, as the text checked below states the limit in seconds. It also leaves time
  // for the head to arrive before the time-out strikes.
  auto response = client(1'000).send(post(slow.url()));
  ASSERT_TRUE(response.has_value());
  auto body = response->read_bytes();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, ErrorKind::TimedOut);
  // An error carries two texts: this one in Chinese, and curl's own words in the message, where
  // the next line looks for "timed out".
  EXPECT_EQ(body.error().said, "连接超时（1 秒内未收到完整响应）");
  EXPECT_NE(body.error().message.find("timed out"), std::string::npos) << body.error().message;

  std::string dead_url;
  {
    Peer gone([](const HttpRequest&, Connection&) {});
    dead_url = gone.url();
  }
  auto refused = client().send(post(dead_url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().said, "无法连接到服务（连接被拒绝或无法到达）");
  auto bad = client().send(post("ftp://127.0.0.1/"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().said, "只支持 http:// 和 https:// 开头的地址");
}

// Stands in for an HTTP proxy: it answers every request itself and keeps the request target.
TEST(HttpClient, UsesTheEnvironmentProxyOnlyWhenAllowed) {
  // Each peer answers with its own words, so the body alone tells which of the two took the
  // request.
  Peer proxy([](const HttpRequest&, Connection& c) { c.write(peers::http_reply(200, "text/plain", "via proxy")); });
  Peer origin([](const HttpRequest&, Connection& c) { c.write(peers::http_reply(200, "text/plain", "direct")); });
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", proxy.server->base_url().c_str(), 1);

  auto proxied = client(5'000, true).send(get(origin.url("/p")));
  ASSERT_TRUE(proxied.has_value()) << proxied.error().message;
  EXPECT_EQ(proxied->read_text().value_or(""), "via proxy");
  // A proxy is sent the whole address as the request target, where an origin server would see only
  // "/p".
  EXPECT_EQ(proxy.seen().target, origin.url("/p"));

  // Sent while the proxy variable is still set, so a direct answer shows that the client ignored
  // it and not that it was absent.
  auto direct = client(5'000, false).send(get(origin.url("/d")));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->read_text().value_or(""), "direct");
}

TEST(HttpClient, AChosenProxyCarriesTheRequestInsteadOfTheEnvironment) {
  // The loopback peer plays the proxy: it sees the whole address as the request target.
  peers::HttpRequest seen;
  std::mutex mutex;
  auto proxy = peers::LoopbackHttpServer::start([&](const peers::HttpRequest& r, peers::Connection& c) {
    {
      std::lock_guard lock(mutex);
      seen = r;
    }
    c.write(peers::http_reply(204, "text/plain", ""));
  });
  ASSERT_TRUE(proxy.has_value());
  auto c = Client::create({.timeout_ms = 5'000, .use_environment_proxy = false, .proxy = (*proxy)->base_url()});
  ASSERT_TRUE(c.has_value()) << c.error();
  Request r;
  // Names under ".invalid" are reserved and do not resolve. The 204 can therefore come only
  // through the proxy, which is given the name unresolved.
  r.url = "http://updates.velmora.invalid/functions/v1/velmora-update?target=linux";
  auto response = c->send(r);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 204);
  // The handler writes the same variable under this lock, so the test takes it as well before
  // reading.
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.target, "http://updates.velmora.invalid/functions/v1/velmora-update?target=linux");

  // An unsuitable proxy is refused when the client is created, not at its first request.
  auto refused = Client::create({.proxy = "socks5://127.0.0.1:1"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the proxy address must start with http:// or https://");
}

TEST(HttpClient, CredentialsLeaveAddressesWhateverTheyHold) {
  const std::pair<std::string, std::string> urls[] = {
      {"http://u:p@h:8080/x@y", "http://h:8080/x@y"},
      {"http://h/p@x", "http://h/p@x"},
      {"file:///home/a@b/p.tar.gz", "file:///home/a@b/p.tar.gz"},
      {"https://u:pa/ss@h/f", "https://h/f"},
      {"https://u:pa?ss@h/f", "https://h/f"},
      {"https://u:pa#ss@h/f", "https://h/f"},
      {"https://u:p@ss@h/f", "https://h/f"},
      {"https://u:p%2Fss@[::1]:8/f", "https://[::1]:8/f"},
      // Every parameter value of the query, the fragment and the path's matrix parameters: a
      // secret may hide under any name.
      {"https://h/m.gguf?sig=abc&se=2030&X-Amz-Signature=f00", "https://h/m.gguf?sig=***&se=***&X-Amz-Signature=***"},
      {"https://u:p@h/f?token=t&api_key=k&Password=p&page=2",
       "https://h/f?token=***&api_key=***&Password=***&page=***"},
      {"https://h/f?a=1#access_token=t&state=s", "https://h/f?a=***#access_token=***&state=***"},
      {"https://h/f#key=k", "https://h/f#key=***"},
      {"https://h/f#part-2", "https://h/f#part-2"},
      {"https://h/f?sig=&key", "https://h/f?sig=&key"},
      {"https://h/f?pwd=s3&code=c", "https://h/f?pwd=***&code=***"},
      {"https://h/f?p=&user=me", "https://h/f?p=&user=***"},
      {"https://h/dl;token=t;v=2/m.gguf", "https://h/dl;token=***;v=***/m.gguf"},
      {"https://h/api/token/T0K/m.gguf", "https://h/api/token/***/m.gguf"},
      {"https://h/Key/k1", "https://h/Key/***"},
      {"https://h/keyboard/m.gguf", "https://h/keyboard/m.gguf"},
      // Addresses the client does not take are shown the same way.
      {"ftp://u:p@h/m.gguf", "ftp://h/m.gguf"},
      {"file://u:p@h/m.gguf", "file://h/m.gguf"},
      {"http:/u:p@h/m.gguf", "http:/h/m.gguf"},
      {"http:u:p@h/m.gguf", "http:h/m.gguf"},
      {"http:\\\\u:p@h\\m.gguf?k=v", "http:\\\\h\\m.gguf?k=***"},
      {"HTTP://u:p@h", "HTTP://h"},
      // Plain paths are no addresses.
      {"/home/a@b/m.gguf", "/home/a@b/m.gguf"},
      {"C:\\u:p@h\\m.gguf", "C:\\u:p@h\\m.gguf"},
  };
  for (const auto& [url, shown] : urls) EXPECT_EQ(redact_url_credentials(url), shown) << url;
  // The second argument is put where the credentials stood, so a reader can tell that there were
  // some. Without it they vanish without trace.
  EXPECT_EQ(redact_url_credentials("https://u:p@h/f", "***@"), "https://***@h/f");

  // A proxy has no path: the credentials run to its last "@".
  for (const char* proxy : {"http://u:p:w@h:1", "http://u:p/w@h:1", "http://u:p?w@h:1", "http://u:p#w@h:1",
                            "http://u:p@w@h:1", "http://u:p@w/x@h:1", "http://u:p%w@h:1"}) {
    EXPECT_EQ(redact_proxy_credentials(proxy), "http://h:1") << proxy;
  }
  EXPECT_EQ(redact_proxy_credentials("u:p/w@h:1"), "h:1");

  struct Case {
    const char* proxy;
    bool accepted;
  };
  // A colon may stand in the password, but a slash, question mark, hash or "@" must be
  // percent-encoded, as the accepted "p%2F" shows. A closing slash is allowed and a real path is
  // not. The host may not be empty, the port has to fit the 65535 that TCP allows, and the scheme
  // must be http or https in any case.
  const Case proxies[] = {
      {"http://h:3128", true},
      {"HTTPS://h", true},
      {"http://u:p:w@h:1/", true},
      {"http://u:p%2F@h:1", true},
      {"http://u:p/w@h:1", false},
      {"http://u:p?w@h:1", false},
      {"http://u:p#w@h:1", false},
      {"http://u:p@w@h:1", false},
      {"http://h:1/path", false},
      {"http://h:99999", false},
      {"http://:1", false},
      {"socks5://h:1", false},
      {"h:1", false},
  };
  for (const Case& c : proxies) {
    auto checked = check_proxy_url(c.proxy);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.proxy;
    if (!checked) {
      // The refusal must not repeat the password it was given; "p/w" is the one from the first
      // refused row.
      EXPECT_EQ(checked.error().find("p/w"), std::string::npos);
      // Creating a client applies the same rules, so an address refused by the check cannot get in
      // that way.
      EXPECT_EQ(Client::create({.proxy = c.proxy}).has_value(), false);
    }
  }
}

}  // namespace
}  // namespace velmora::http
