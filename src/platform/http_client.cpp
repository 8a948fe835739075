#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/environment.h"
#include "platform/text_decoding.h"
#include "platform/unicode.h"

namespace velmora::http {

namespace {

// How long one wait may last before the cancel flag is looked at again.
constexpr int kCancelPollMs = 50;
// Without a flag curl's own timers bound the wait; this only caps a single poll.
constexpr int kIdlePollMs = 1000;

std::expected<void, std::string> global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(result)));
  return {};
}

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return unicode::ascii_lower(x) == unicode::ascii_lower(y);
         });
}

std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

Error invalid(std::string message, std::string said) {
  return Error{ErrorKind::InvalidRequest, std::move(message), std::move(said)};
}

Error cancelled() { return Error{ErrorKind::Cancelled, "cancelled", "请求已取消"}; }

// "20 秒", or "2500 毫秒" for a time that is not whole seconds.
std::string duration_text(std::uint64_t ms) {
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + " 秒";
  return std::to_string(ms) + " 毫秒";
}

// Checks the URL's scheme ourselves, so that the message is ours and no other protocol is ever
// handed to curl.
std::expected<void, Error> check_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::unexpected(invalid("cannot parse URL: out of memory", "内存不足，无法解析地址"));
  const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(handle);
    return std::unexpected(invalid("invalid URL (" + redact_url_credentials(url) + "): " + curl_url_strerror(rc),
                                   "地址格式不正确：" + redact_url_credentials(url)));
  }
  char* scheme = nullptr;
  curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
  const std::string lowered = scheme ? unicode::ascii_lower(scheme) : std::string();
  curl_free(scheme);
  curl_url_cleanup(handle);
  if (lowered != "http" && lowered != "https") {
    return std::unexpected(invalid("unsupported URL scheme `" + lowered + "` (only http and https)",
                                   "只支持 http:// 和 https:// 开头的地址"));
  }
  return {};
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  auto scaled = [bytes](std::uint64_t unit, const char* name) {
    if (bytes % unit == 0) return std::to_string(bytes / unit) + " " + name;
    char text[48];
    std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(bytes) / static_cast<double>(unit), name);
    return std::string(text);
  };
  if (bytes >= kMiB) return scaled(kMiB, "MiB");
  if (bytes >= kKiB) return scaled(kKiB, "KiB");
  return std::to_string(bytes) + " 字节";
}

namespace {

bool is_host_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~%!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// "host", "host:port" or "[v6]:port", as a URL's authority ends after its credentials.
bool is_host_and_port(std::string_view text) {
  std::size_t host_end = 0;
  if (text.starts_with('[')) {
    host_end = text.find(']');
    if (host_end == std::string_view::npos) return false;
    ++host_end;
  } else {
    while (host_end < text.size() && is_host_char(static_cast<unsigned char>(text[host_end]))) ++host_end;
    if (host_end == 0) return false;
  }
  std::string_view rest = text.substr(host_end);
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string cut_credentials(std::string_view url, std::size_t from, std::size_t at, std::string_view mark) {
  std::string out(url.substr(0, from));
  if (!mark.empty()) out += mark;
  out += url.substr(at + 1);
  return out;
}

// Path segments that name what the next segment holds ("/token/X/", "/key/X"): that segment is a
// secret too.
bool names_a_secret(std::string_view segment) {
  const std::string lowered = unicode::ascii_lower(segment);
  for (std::string_view name :
       {"token", "tokens", "access_token", "key", "apikey", "api_key", "api-key", "secret", "password", "passwd",
        "pass", "pwd", "auth", "sig", "signature", "session", "jwt", "credential", "credentials"}) {
    if (lowered == name) return true;
  }
  return false;
}

// "a=1&b=2;c=3" with every value replaced by "***"; a name without "=" or with an empty value stays.
void append_masked_parameters(std::string& out, std::string_view parameters) {
  for (;;) {
    const std::size_t end = parameters.find_first_of("&;");
    const std::string_view pair = parameters.substr(0, end);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size()) {
      out += pair.substr(0, eq + 1);
      out += "***";
    } else {
      out += pair;
    }
    if (end == std::string_view::npos) return;
    out += parameters[end];
    parameters.remove_prefix(end + 1);
  }
}

// The path with its matrix parameters (";name=value") masked, and the segment after one that
// names a secret replaced by "***".
void append_masked_path(std::string& out, std::string_view path) {
  bool after_secret_name = false;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\");
    const std::string_view segment = path.substr(0, end);
    const std::size_t semicolon = segment.find(';');
    const std::string_view name = segment.substr(0, semicolon);
    if (after_secret_name && !name.empty()) {
      out += "***";
    } else {
      out += name;
    }
    after_secret_name = names_a_secret(name);
    if (semicolon != std::string_view::npos) {
      out += ';';
      append_masked_parameters(out, segment.substr(semicolon + 1));
    }
    if (end == std::string_view::npos) return;
    out += path[end];
    path.remove_prefix(end + 1);
  }
}

// Where the authority of an address begins: after "scheme:" and every "/" or "\\" that follows
// (so "http:/u:p@h", "http:u:p@h" and "http:\\\\u:p@h" count too). None for a text without a
// scheme of two or more characters (a plain path, a drive letter).
std::optional<std::size_t> authority_start(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  std::size_t i = 1;
  while (i < url.size() &&
         (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i < 2 || i >= url.size() || url[i] != ':') return std::nullopt;
  ++i;
  while (i < url.size() && (url[i] == '/' || url[i] == '\\')) ++i;
  return i;
}

}  // namespace

std::string redact_url_credentials(std::string_view url, std::string_view mark) {
  const std::optional<std::size_t> authority = authority_start(url);
  if (!authority) return std::string(url);
  std::size_t authority_end = url.find_first_of("/\\?#", *authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string head;
  const std::string_view whole = url.substr(*authority, authority_end - *authority);
  const std::size_t at = whole.rfind('@');
  const std::string_view host = at == std::string_view::npos ? whole : whole.substr(at + 1);
  std::size_t rest_from = authority_end;
  if (!whole.empty() && !is_host_and_port(host) && url.rfind('@') != std::string_view::npos &&
      url.rfind('@') >= *authority) {
    // Not a host: a password with a raw separator in it may run on to a later "@".
    const std::size_t last = url.rfind('@');
    head = std::string(url.substr(0, *authority)) + std::string(mark);
    rest_from = url.find_first_of("/\\?#", last + 1);
    if (rest_from == std::string_view::npos) rest_from = url.size();
    head += url.substr(last + 1, rest_from - last - 1);
  } else if (at != std::string_view::npos) {
    head = std::string(url.substr(0, *authority)) + std::string(mark) + std::string(host);
  } else {
    head = std::string(url.substr(0, authority_end));
  }

  std::string out = std::move(head);
  std::string_view rest = url.substr(rest_from);
  const std::size_t query = rest.find_first_of("?#");
  append_masked_path(out, rest.substr(0, query));
  if (query == std::string_view::npos) return out;
  rest.remove_prefix(query);
  if (rest.front() == '?') {
    const std::size_t fragment = rest.find('#');
    out += '?';
    append_masked_parameters(out, rest.substr(1, fragment == std::string_view::npos ? fragment : fragment - 1));
    if (fragment == std::string_view::npos) return out;
    rest.remove_prefix(fragment);
  }
  out += '#';
  append_masked_parameters(out, rest.substr(1));
  return out;
}

std::string redact_proxy_credentials(std::string_view proxy) {
  const std::size_t scheme_end = proxy.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(proxy);
  return cut_credentials(proxy, authority, at, {});
}

std::expected<void, std::string> check_proxy_url(std::string_view proxy) {
  const std::string lowered = unicode::ascii_lower(proxy.substr(0, 8));
  if (!lowered.starts_with("http://") && !lowered.starts_with("https://")) {
    return std::unexpected(std::string("the proxy address must start with http:// or https://"));
  }
  // curl's own parser, so that what passes here is what the transfer accepts; its texts never
  // quote the URL.
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::unexpected(std::string("out of memory"));
  const std::string text(proxy);
  std::expected<void, std::string> result;
  if (const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    result = std::unexpected(std::string("the proxy address is not a valid URL: ") + curl_url_strerror(rc));
  } else {
    char* path = nullptr;
    char* query = nullptr;
    char* fragment = nullptr;
    curl_url_get(handle, CURLUPART_PATH, &path, 0);
    curl_url_get(handle, CURLUPART_QUERY, &query, 0);
    curl_url_get(handle, CURLUPART_FRAGMENT, &fragment, 0);
    if ((path != nullptr && std::string_view(path) != "/") || query != nullptr || fragment != nullptr) {
      result = std::unexpected(std::string("the proxy address must not have a path, query or fragment"));
    }
    curl_free(path);
    curl_free(query);
    curl_free(fragment);
  }
  curl_url_cleanup(handle);
  return result;
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// The idle handle pairs of a client that keeps connections. A multi handle keeps the
// connections of the transfers it ran in its own cache, so a pair taken again reuses them; each
// pair serves one transfer at a time.
struct ConnectionPool {
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };
  static constexpr std::size_t kMaxIdle = 64;

  std::mutex mutex;
  std::vector<Handles> idle;

  ~ConnectionPool() {
    for (const Handles& h : idle) {
      curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
  }
  std::optional<Handles> take() {
    std::lock_guard lock(mutex);
    if (idle.empty()) return std::nullopt;
    Handles h = idle.back();
    idle.pop_back();
    return h;
  }
  // False when the pool is full: the caller cleans the pair up.
  bool give_back(Handles h) {
    std::lock_guard lock(mutex);
    if (idle.size() >= kMaxIdle) return false;
    idle.push_back(h);
    return true;
  }
};

// One exchange: the curl handles, what has arrived and what has not been handed out yet.
// Heap-held, since curl's callbacks keep a pointer to it.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::shared_ptr<ConnectionPool> pool;  // where the handles go back after a whole exchange
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::string proxy;  // the configured one, to keep out of messages
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::vector<Header> headers;
  bool follows_redirects = false;
  bool head_done = false;
  Clock::time_point head_at{};
  std::uint16_t status = 0;

  Clock::time_point last_activity{};  // the last header or body byte, for the stall limit
  std::chrono::milliseconds stall_limit{0};
  std::uint64_t timeout_ms = 0;  // the whole exchange's, for messages

  std::uint64_t body_limit = kDefaultMaxBodyBytes;
  std::uint64_t body_received = 0;
  bool over_limit = false;  // the body went over body_limit: the transfer was stopped

  std::string pending;  // body bytes received and not yet read
  bool finished = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    // Only an exchange that ended whole leaves its connection fit for the next request; a
    // dropped one (cancel, time-out, a body not read to its end) closes it.
    const bool reusable = pool && finished && result == CURLE_OK && multi && easy;
    if (reusable) {
      curl_easy_reset(easy);
      if (pool->give_back({multi, easy})) multi = easy = nullptr;
    }
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    self->last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
      // A new head: an interim (1xx) reply's headers are dropped with it.
      self->headers.clear();
      return length;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      // A redirect that will be followed is not the final head.
      const bool has_location = std::any_of(self->headers.begin(), self->headers.end(),
                                            [](const Header& h) { return iequals(h.name, "Location"); });
      const bool followed = self->follows_redirects && code >= 300 && code < 400 && has_location;
      if (code >= 200 && !followed) {
        self->status = static_cast<std::uint16_t>(code);
        self->head_done = true;
        self->head_at = Clock::now();
      }
      return length;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->headers.push_back(
          Header{std::string(trim_http(line.substr(0, colon))), std::string(trim_http(line.substr(colon + 1)))});
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    self->last_activity = Clock::now();
    const std::size_t length = size * count;
    if (length > self->body_limit - self->body_received) {
      // A count other than `length` makes curl end the transfer with a write error.
      self->over_limit = true;
      return 0;
    }
    self->body_received += length;
    self->pending.append(data, length);
    return length;
  }

  // curl quotes a proxy it cannot use in full; its credentials must not reach a message.
  void hide_proxy_credentials(std::string& cause) const {
    std::vector<std::string> proxies;
    if (!proxy.empty()) proxies.push_back(proxy);
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      // The ones curl itself takes from the process.
      if (auto value = platform::process_environment().variable(name); value && !value->empty()) {
        proxies.push_back(std::move(*value));
      }
    }
    for (const std::string& p : proxies) {
      const std::string shown = redact_proxy_credentials(p);
      if (shown == p) continue;
      replace_all(cause, p, shown);
      const std::size_t from = p.find("://") == std::string::npos ? 0 : p.find("://") + 3;
      replace_all(cause, p.substr(from, p.rfind('@') - from), "***");
    }
  }

  static void replace_all(std::string& text, const std::string& what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
      text.replace(at, what.size(), with);
    }
  }

  Error failure() const {
    if (over_limit) {
      const std::string shown = size_text(body_limit);
      return Error{ErrorKind::TooLarge, "the reply body is larger than " + shown,
                   "服务返回的内容超过 " + shown + " 的上限，已停止读取"};
    }
    std::string cause = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(result);
    hide_proxy_credentials(cause);
    ErrorKind kind = ErrorKind::Transport;
    if (result == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::TimedOut;
    if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT) kind = ErrorKind::InvalidRequest;
    std::string said = said_for(cause);
    return Error{kind, std::move(cause), std::move(said)};
  }

  // curl's failure in Chinese; the caller keeps curl's own words for the logs.
  std::string said_for(std::string_view cause) const {
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        if (cause.find("Connection timed out") != std::string_view::npos ||
            cause.find("Failed to connect") != std::string_view::npos) {
          return "连接服务超时，没能连上服务";
        }
        if (!head_done) return "连接超时（" + duration_text(timeout_ms) + "内没有收到服务的应答）";
        return "连接超时（" + duration_text(timeout_ms) + "内未收到完整响应）";
      case CURLE_COULDNT_RESOLVE_PROXY: return "找不到代理服务器";
      case CURLE_COULDNT_RESOLVE_HOST: return "找不到服务的主机名";
      case CURLE_COULDNT_CONNECT: return "无法连接到服务（连接被拒绝或无法到达）";
      case CURLE_UNSUPPORTED_PROTOCOL: return "只支持 http:// 和 https:// 开头的地址";
      case CURLE_URL_MALFORMAT: return "地址格式不正确";
      case CURLE_GOT_NOTHING: return "服务没有返回任何内容就关闭了连接";
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR: return "连接在传输途中断开";
      case CURLE_TOO_MANY_REDIRECTS: return "重定向次数过多";
      case CURLE_OUT_OF_MEMORY: return "内存不足";
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE: return "安全连接（HTTPS）建立失败：服务器的证书或加密设置有问题";
      default: return "网络请求失败";
    }
  }

  // Drives the exchange until `done()` holds or it has finished. Looks at the flag first on
  // every round, so a flag set during a wait wins over progress made after it.
  template <class Done>
  std::expected<void, Error> drive(const std::atomic<bool>* cancel, Done done) {
    last_activity = Clock::now();
    while (!done() && !finished) {
      if (cancel && cancel->load()) return std::unexpected(cancelled());
      if (stall_limit.count() > 0 && Clock::now() - last_activity > stall_limit) {
        return std::unexpected(Error{
            ErrorKind::TimedOut, "no data received for " + std::to_string(stall_limit.count() / 1000) + " s",
            "连接停滞（" + duration_text(static_cast<std::uint64_t>(stall_limit.count())) + "内没有收到任何数据）"});
      }
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return std::unexpected(Error{ErrorKind::Transport, curl_multi_strerror(mc), "网络请求失败"});
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (done() || finished) break;
      const int poll_ms = cancel || stall_limit.count() > 0 ? kCancelPollMs : kIdlePollMs;
      const CURLMcode pc = curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
      if (pc != CURLM_OK) return std::unexpected(Error{ErrorKind::Transport, curl_multi_strerror(pc), "网络请求失败"});
    }
    return {};
  }

  std::expected<void, Error> set_headers(const std::vector<Header>& request_headers) {
    for (const Header& h : request_headers) {
      // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      curl_slist* next = curl_slist_append(header_list, line.c_str());
      if (!next) return std::unexpected(Error{ErrorKind::Transport, "out of memory", "内存不足"});
      header_list = next;
    }
    // Never wait for a 100 Continue that the peer may not send.
    if (curl_slist* next = curl_slist_append(header_list, "Expect:")) header_list = next;
    return {};
  }

  // The address and the client's limits, proxy and connection reuse; the callbacks into this
  // transfer.
  void set_options(const std::string& url, const ClientOptions& options, bool pooled) {
    CURL* e = easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (options.max_redirects > 0) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
      follows_redirects = true;
    } else {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (options.connect_timeout_ms > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min<std::uint64_t>(options.connect_timeout_ms, LONG_MAX)));
    }
    if (options.receive_buffer_bytes > 0) {
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(options.receive_buffer_bytes));
    }
    stall_limit = std::chrono::milliseconds(std::min<std::uint64_t>(options.stall_timeout_ms, 1ULL << 40));
    timeout_ms = options.timeout_ms;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (!pooled) {
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    // curl reads 0 as "no limit".
    const long timeout = options.timeout_ms == ClientOptions::kNoTimeout ? 0L
                         : options.timeout_ms > static_cast<std::uint64_t>(LONG_MAX)
                             ? LONG_MAX
                             : static_cast<long>(options.timeout_ms);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout);
    // curl reads the proxy variables by default; an empty proxy switches every proxy off.
    if (!options.proxy.empty()) {
      proxy = options.proxy;
      curl_easy_setopt(e, CURLOPT_PROXY, options.proxy.c_str());
    } else if (!options.use_environment_proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  }

  // GET and HEAD carry no body; any other method sends the request's, which the transfer keeps.
  void set_method(const Request& request) {
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      request_body = request.body;
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_body.data());
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), pool_(options_.reuse_connections ? std::make_shared<ConnectionPool>() : nullptr) {}

std::expected<Client, std::string> Client::create(ClientOptions options) {
  if (auto init = global_init(); !init) return std::unexpected(std::move(init).error());
  if (!options.proxy.empty()) {
    if (auto ok = check_proxy_url(options.proxy); !ok) return std::unexpected(std::move(ok).error());
  }
  return Client(options);
}

namespace {

// A method, address and headers curl can send as given; a header's value is never quoted, as it
// may be a secret.
std::expected<void, Error> check_request(const Request& request) {
  if (!is_valid_header_name(request.method)) return std::unexpected(invalid("invalid HTTP method", "请求方法不合法"));
  if (auto ok = check_url(request.url); !ok) return std::unexpected(std::move(ok).error());
  for (const Header& h : request.headers) {
    if (!is_valid_header_name(h.name))
      return std::unexpected(invalid("invalid header name `" + h.name + "`", "请求头名称不合法：" + h.name));
    // The value is not named in the message: it may be a secret.
    if (!is_valid_header_value(h.value)) {
      return std::unexpected(
          invalid("invalid header value for `" + h.name + "`", "请求头 " + h.name + " 的值含有不允许的字符"));
    }
  }
  return {};
}

// A transfer on an idle pair of handles from the pool, or on new ones.
std::expected<std::unique_ptr<Transfer>, Error> start_transfer(const std::shared_ptr<ConnectionPool>& pool) {
  auto t = std::make_unique<Transfer>();
  if (pool) {
    t->pool = pool;
    if (auto idle = pool->take()) {
      t->multi = idle->multi;
      t->easy = idle->easy;
    }
  }
  if (!t->multi) t->multi = curl_multi_init();
  if (!t->easy) t->easy = curl_easy_init();
  if (!t->multi || !t->easy) {
    return std::unexpected(Error{ErrorKind::Transport, "cannot create a curl handle", "无法创建网络连接"});
  }
  return t;
}

}  // namespace

std::expected<Response, Error> Client::send(const Request& request, const std::atomic<bool>* cancel) const {
  if (auto ok = check_request(request); !ok) return std::unexpected(std::move(ok).error());
  if (cancel && cancel->load()) return std::unexpected(cancelled());
  if (options_.timeout_ms == 0) {
    return std::unexpected(Error{ErrorKind::TimedOut, "operation timed out after 0 ms", "连接超时（等待时间为 0）"});
  }
  auto started = start_transfer(pool_);
  if (!started) return std::unexpected(std::move(started).error());
  std::unique_ptr<Transfer> t = std::move(*started);
  t->body_limit = request.max_body_bytes;
  if (auto ok = t->set_headers(request.headers); !ok) return std::unexpected(std::move(ok).error());
  t->set_options(request.url, options_, pool_ != nullptr);
  t->set_method(request);
  if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) {
    return std::unexpected(Error{ErrorKind::Transport, "cannot start the transfer", "无法开始网络请求"});
  }
  Transfer* raw = t.get();
  if (auto driven = raw->drive(cancel, [raw] { return raw->head_done; }); !driven) {
    return std::unexpected(std::move(driven).error());
  }
  if (!raw->head_done) {
    if (raw->finished && raw->result != CURLE_OK) return std::unexpected(raw->failure());
    return std::unexpected(
        Error{ErrorKind::Transport, "the connection closed before a reply head", "服务没有返回应答就关闭了连接"});
  }
  return Response(std::move(t));
}

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return transfer_->status; }
const std::vector<Header>& Response::headers() const { return transfer_->headers; }
Clock::time_point Response::head_arrived_at() const { return transfer_->head_at; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : transfer_->headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, Error> Response::read_chunk(const std::atomic<bool>* cancel) {
  Transfer* t = transfer_.get();
  if (t->pending.empty() && !t->finished) {
    if (auto driven = t->drive(cancel, [t] { return !t->pending.empty(); }); !driven) {
      return std::unexpected(std::move(driven).error());
    }
  }
  if (!t->pending.empty()) return std::optional<std::string>(std::exchange(t->pending, std::string()));
  if (t->result != CURLE_OK) return std::unexpected(t->failure());
  return std::optional<std::string>();
}

std::expected<bool, Error> Response::read_chunk_into(std::string& piece, const std::atomic<bool>* cancel) {
  Transfer* t = transfer_.get();
  if (t->pending.empty() && !t->finished) {
    if (auto driven = t->drive(cancel, [t] { return !t->pending.empty(); }); !driven) {
      return std::unexpected(std::move(driven).error());
    }
  }
  piece.clear();
  if (!t->pending.empty()) {
    piece.swap(t->pending);
    return true;
  }
  if (t->result != CURLE_OK) return std::unexpected(t->failure());
  return false;
}

std::expected<std::string, Error> Response::read_bytes(const std::atomic<bool>* cancel) {
  Transfer* t = transfer_.get();
  if (auto driven = t->drive(cancel, [] { return false; }); !driven) return std::unexpected(std::move(driven).error());
  if (t->result != CURLE_OK) return std::unexpected(t->failure());
  return std::exchange(t->pending, std::string());
}

std::expected<std::string, Error> Response::read_text(const std::atomic<bool>* cancel, Decoding decoding) {
  auto bytes = read_bytes(cancel);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  std::optional<std::string> charset;
  if (auto type = header("Content-Type")) charset = text::charset_of_content_type(*type);
  if (decoding == Decoding::Lossy) return text::decode_lossy(*bytes, charset);
  auto decoded = text::decode_strict(*bytes, charset);
  if (!decoded) {
    const std::string name = charset.value_or("UTF-8");
    return std::unexpected(Error{ErrorKind::BadText, "the reply body is not valid " + name + " text",
                                 "服务返回的内容不是有效的 " + name + " 文本"});
  }
  return *std::move(decoded);
}

StageTimings Response::timings() const {
  auto get = [this](CURLINFO info) {
    curl_off_t us = 0;
    curl_easy_getinfo(transfer_->easy, info, &us);
    return std::chrono::microseconds(us);
  };
  StageTimings out;
  out.name_lookup = get(CURLINFO_NAMELOOKUP_TIME_T);
  out.connect = get(CURLINFO_CONNECT_TIME_T);
  out.tls = get(CURLINFO_APPCONNECT_TIME_T);
  out.request_sent = get(CURLINFO_PRETRANSFER_TIME_T);
  out.first_byte = get(CURLINFO_STARTTRANSFER_TIME_T);
  out.total = get(CURLINFO_TOTAL_TIME_T);
  return out;
}

}  // namespace velmora::http
