// http_client.h: the one HTTP client of the program, over libcurl's multi interface.
//
// A `Client` carries the settings of one caller (a whole-request time-out, proxies from the
// environment or none at all). Every `send` opens its own connection, which is never reused,
// unless the client is made to keep connections: then a connection whose exchange ended whole
// waits, idle, for the next send of that client (or of a copy of it).
// Only http and https URLs are accepted (also as redirect targets; redirects are followed only
// when a client asks for them), curl's own "Expect: 100-continue" is never sent, and header names and values are
// checked here before anything is sent (a value may hold tab and 0x20-0x7E only).
//
// A send returns once the reply's status and headers have arrived; the body is then read in
// pieces (`read_chunk`) or whole (`read_bytes`, `read_text`). Every request bounds its reply's
// body (`Request::max_body_bytes`, 1 MiB unless the caller says otherwise): the bytes are counted
// as they arrive and the transfer stops, with TooLarge, at the first byte over the bound, so a
// peer that answers without end costs no more memory than the bound. The time-out covers the whole
// exchange, from connecting to the last byte of the body. Waits that are given a cancel flag look
// at it at least every 50 ms and drop the connection when it is set.
//
// Thread rule: a Client may be shared; a Response belongs to one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::http {

enum class ErrorKind : std::uint8_t {
  InvalidRequest,  // refused before anything was sent: URL, scheme or header
  TimedOut,        // the whole-request time-out ran out
  Cancelled,       // the caller's cancel flag was seen set
  Transport,       // connecting, sending or receiving failed
  TooLarge,        // the reply's body went over the request's bound
  BadText,         // a body read as strict text did not decode
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  std::string message;  // the library's own words (English for curl's); never holds a header value
  // The same said in Chinese for the user ("连接超时（20 秒内未收到完整响应）"); `message` stays for
  // the logs. Empty only for an error made by hand.
  std::string said{};

  // `said`, or `message` when nothing was said.
  const std::string& for_user() const { return said.empty() ? message : said; }
};

// The body bound of a request that says none: enough for any probe, health check or manifest.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{1} << 20;
// No bound, for downloads that go to disk and are bounded by their caller.
inline constexpr std::uint64_t kUnboundedBody = UINT64_MAX;

// "1 MiB", "64 KiB", "300 字节": a bound as messages name it.
std::string size_text(std::uint64_t bytes);

// How read_text turns bytes into text.
enum class Decoding : std::uint8_t {
  Lossy,   // undecodable bytes become U+FFFD
  Strict,  // undecodable bytes fail the read with BadText
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // "GET", "HEAD" (no body is read), "POST", or any other token
  std::string url{};
  std::vector<Header> headers{};  // sent in this order; an empty value is sent as an empty value
  std::string body{};           // sent as is (with its Content-Length) unless the method is GET
  // The most reply body bytes taken; one more fails the read with TooLarge.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
};

struct ClientOptions {
  // No whole-exchange limit (for downloads of any length).
  static constexpr std::uint64_t kNoTimeout = UINT64_MAX;

  // The whole exchange, connecting to the last body byte. 0 times out at once, before any
  // connection is made (it never means "no limit"); kNoTimeout sets none.
  std::uint64_t timeout_ms = 30'000;
  // The connect phase alone; 0: the HTTP library's own limit.
  std::uint64_t connect_timeout_ms = 0;
  // A wait that sees no byte for this long fails with TimedOut; 0: no such limit. Counted
  // while the caller waits in send or read_chunk, so a slow reader is never taken for a stall.
  std::uint64_t stall_timeout_ms = 0;
  // Redirects followed in a row (the next one fails); 0: none are followed.
  std::uint32_t max_redirects = 0;
  // The most body bytes taken from the connection at once (the largest piece read_chunk hands
  // out per read); 0: the HTTP library's default (16 KiB). Large downloads want fewer wake-ups.
  std::uint32_t receive_buffer_bytes = 0;
  // true: the proxy environment variables apply when set; false: no proxy at all.
  bool use_environment_proxy = true;
  // Keep connections open between sends (HTTP keep-alive): a run that sends many requests to
  // one server pays for connecting once per connection it needs at the same time, not once per
  // request. Idle connections close with the last copy of the client.
  bool reuse_connections = false;
  // A proxy the user chose ("http://host:port" or "https://..."), used instead of the
  // environment's; empty: none chosen. Its credentials are never put into a message.
  std::string proxy{};
};

using Clock = std::chrono::steady_clock;

// Where the time of one exchange went, from curl's own measurements (each counted from the start
// of the exchange; zero for a stage that did not happen, e.g. TLS on http).
struct StageTimings {
  std::chrono::microseconds name_lookup{0};
  std::chrono::microseconds connect{0};
  std::chrono::microseconds tls{0};
  std::chrono::microseconds request_sent{0};   // pre-transfer: ready to send the request
  std::chrono::microseconds first_byte{0};     // the first reply byte
  std::chrono::microseconds total{0};          // so far, or the whole exchange once finished
};

struct Transfer;
struct ConnectionPool;

// The reply: its head at once, its body as it is read. Move-only; dropping it drops the
// connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // Every header of the final reply head, in order, names as sent.
  const std::vector<Header>& headers() const;
  // The first header called `name` (ASCII case ignored), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // The moment the reply's status and headers had all arrived (monotonic clock).
  Clock::time_point head_arrived_at() const;

  // The next piece of the body as it arrives; none once the body is complete. A failure after
  // some pieces (connection lost, time-out, a body cut short) comes after them.
  std::expected<std::optional<std::string>, Error> read_chunk(const std::atomic<bool>* cancel = nullptr);
  // The same, into `piece` (false once the body is complete). The buffers of `piece` and of the
  // response trade places, so a loop that passes the same string allocates nothing per piece.
  std::expected<bool, Error> read_chunk_into(std::string& piece, const std::atomic<bool>* cancel = nullptr);
  // The rest of the body, as bytes.
  std::expected<std::string, Error> read_bytes(const std::atomic<bool>* cancel = nullptr);
  // The rest of the body as UTF-8 text, decoded from the charset of the reply's Content-Type
  // (UTF-8 when it names none or one we cannot decode); undecodable bytes become U+FFFD, or
  // fail the read with BadText when `decoding` is Strict.
  std::expected<std::string, Error> read_text(const std::atomic<bool>* cancel = nullptr,
                                              Decoding decoding = Decoding::Lossy);

  StageTimings timings() const;

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

class Client {
 public:
  // Fails only when the HTTP library cannot be set up.
  static std::expected<Client, std::string> create(ClientOptions options);

  // Sends `request` and waits for the reply's head. With a cancel flag the wait looks at it
  // before sending and then at least every 50 ms. A failure before the head arrived is an
  // Error; an HTTP error status is not (it is a Response with that status).
  std::expected<Response, Error> send(const Request& request, const std::atomic<bool>* cancel = nullptr) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions options);
  ClientOptions options_;
  std::shared_ptr<ConnectionPool> pool_;  // with reuse_connections only
};

// `url` as logs, messages, answers, events and stored records may show it; the one redaction of
// addresses. Any address-like text counts, parsed as a URL or not: a scheme of two or more
// characters and ":", then the authority after any "/" or "\\" ("http://", "http:/", "http:",
// "http:\\\\", "ftp://", "file://"). Its user name and password go, with `mark` in their place
// (nothing by default); every query, fragment and matrix (";name=") parameter value becomes
// "***", and so does the path segment after one named like a secret ("/token/X/"). A password
// holding a raw "/", "?" or "#" makes the host part malformed ("u:pa/ss@host"): then everything
// up to the last "@" is taken away. A text without a scheme (a plain path) is returned unchanged.
std::string redact_url_credentials(std::string_view url, std::string_view mark = {});

// A proxy address for messages: a proxy has no path, so everything between "://" (or the start)
// and the last "@" is credentials, whatever characters they hold.
std::string redact_proxy_credentials(std::string_view proxy);

// Whether `proxy` can serve as the client's proxy: an http or https URL with a host, an
// optional port and nothing after them. The cause never quotes the text.
std::expected<void, std::string> check_proxy_url(std::string_view proxy);

// Whether `value` may be sent as a header value: tab and 0x20-0x7E only.
bool is_valid_header_value(std::string_view value);
// Whether `name` is an HTTP token (letters, digits and !#$%&'*+-.^_`|~), not empty.
bool is_valid_header_name(std::string_view name);

}  // namespace velmora::http
