/*
 * Fetches an address with GET and passes the reply to the callbacks, the head once and then the
 * body in pieces, all on the calling thread. Each hop of the redirect loop has its own watchdog
 * thread, whose atomic flag the client takes as its stop signal. When sending or reading fails,
 * `stopped` asks the watchdog for the reason and words the error. With the caller's own client
 * settings there is no watchdog, and the caller's cancel flag takes its place.
 */
#include "platform/stream_download.h"

#include <condition_variable>
#include <thread>

#include "platform/mutex.h"

namespace velmora::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Sets `stop` when the caller cancels or the current deadline passes; the deadline moves with
// every piece.
class Watchdog {
 public:
  Watchdog(const std::atomic<bool>* cancel, std::chrono::milliseconds first_limit)
      : cancel_(cancel), deadline_(SteadyClock::now() + first_limit) {
    // Started in the body, once the members that `run` uses are initialised.
    thread_ = std::thread([this] { run(); });
  }
  // The lock is released before the join because `run` needs the mutex to leave its wait. The
  // notify ends that wait at once instead of after up to 50 ms.
  ~Watchdog() {
    {
      platform::MutexLock lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Needs no notify, as `run` reads the new deadline on its next pass. A stop flag already set
  // stays set.
  void extend(std::chrono::milliseconds limit) {
    platform::MutexLock lock(mutex_);
    deadline_ = SteadyClock::now() + limit;
  }
  const std::atomic<bool>* flag() const { return &stop_; }
  bool cancelled() const { return cancelled_.load(); }
  bool timed_out() const { return timed_out_.load(); }

 private:
  void run() {
    platform::MutexLock lock(mutex_);
    while (!done_) {
      // Cancel is tested first, so it wins when both trip in one pass. The reason is stored before
      // `stop_`, so whoever sees the stop can also read why.
      if (cancel_ != nullptr && cancel_->load()) {
        cancelled_ = true;
        stop_ = true;
      } else if (SteadyClock::now() >= deadline_) {
        timed_out_ = true;
        stop_ = true;
      }
      // The wait gives up the mutex, which lets `extend` and the destructor in; an early wake-up
      // only means an early check.
      lock.wait_for(wake_, std::chrono::milliseconds(50));
    }
  }

  const std::atomic<bool>* cancel_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> timed_out_{false};
  platform::Mutex mutex_;
  std::condition_variable wake_;
  SteadyClock::time_point deadline_ GUARDED_BY(mutex_);
  bool done_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An absolute Location, or one relative to the current address's origin ("/path").
std::optional<std::string> redirect_target(const std::string& current, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
  if (location.find("://") != std::string_view::npos) return std::nullopt;
  if (!location.starts_with("/")) return std::nullopt;
  const std::size_t scheme = current.find("://");
  const std::size_t path = current.find('/', scheme + 3);
  return current.substr(0, path) + std::string(location);
}

std::optional<std::uint64_t> content_length(const Response& response) {
  auto header = response.header("Content-Length");
  if (!header || header->empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : *header) {
    // The bound is tested before multiplying, so `v` cannot overflow. A sign, a space or a number
    // too large gives none, as if the length were unknown.
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Without a watchdog the client's own error stands; a cancel is then the caller's flag.
StreamGetError stopped(const Watchdog* dog, StreamGetError::Stage stage, const Error& error,
                       std::chrono::milliseconds limit) {
  StreamGetError e{stage, error.message};
  if (dog == nullptr) {
    e.cancelled = error.kind == ErrorKind::Cancelled;
  } else if (dog->cancelled()) {
    e.cancelled = true;
  } else if (dog->timed_out()) {
    // Whole seconds are shown: a stall limit of 60,000 ms reads as 60.
    e.message = (stage == StreamGetError::Stage::Body ? "下载停滞超过 " : "连接超时（") +
                std::to_string(limit.count() / 1000) + (stage == StreamGetError::Stage::Body ? " 秒" : " 秒）");
  }
  return e;
}

}  // namespace

std::expected<void, StreamGetError> stream_get(
    const StreamGetOptions& options, const std::function<std::expected<void, std::string>(const StreamHead&)>& on_head,
    const std::function<std::expected<void, std::string>(std::string_view)>& on_piece) {
  const bool own_limits = !options.client.has_value();
  ClientOptions client_options;
  if (own_limits) {
    client_options.timeout_ms = 7ull * 24 * 3600 * 1000;  // bounded by the watchdog instead
    client_options.proxy = options.proxy;
  } else {
    client_options = *options.client;
  }
  auto client = Client::create(client_options);
  if (!client) return std::unexpected(StreamGetError{StreamGetError::Stage::Client, client.error()});

  std::string url = options.url;
  for (int hop = 0;; ++hop) {
    std::optional<Watchdog> dog;
    // A fresh watchdog per hop gives each address the full `head_limit`. It is declared before
    // `response`, so the flag outlives the reply that uses it.
    if (own_limits) dog.emplace(options.cancel, options.head_limit);
    const std::atomic<bool>* stop = dog ? dog->flag() : options.cancel;
    const Watchdog* watching = dog ? &*dog : nullptr;
    Request request;
    request.url = url;
    request.max_body_bytes = options.max_body_bytes;
    if (options.start_offset > 0) {
      request.headers.push_back({"Range", "bytes=" + std::to_string(options.start_offset) + "-"});
    }
    auto response = client->send(request, stop);
    if (!response) {
      return std::unexpected(stopped(watching, StreamGetError::Stage::Request, response.error(), options.head_limit));
    }
    const std::uint16_t status = response->status();
    // With the caller's own client, a redirect status that still arrives here falls through to the
    // status check and is an error.
    if (own_limits && is_redirect(status)) {
      auto location = response->header("Location");
      std::optional<std::string> next = location ? redirect_target(url, *location) : std::nullopt;
      if (!next)
        return std::unexpected(StreamGetError{StreamGetError::Stage::Request,
                                              "redirect refused: only http and https addresses are followed"});
      // With a limit of 5, hops 0 to 4 may redirect; a redirect from the sixth request fails.
      if (hop >= options.max_redirects)
        return std::unexpected(StreamGetError{StreamGetError::Stage::Request, "too many redirects"});
      // The new address also becomes the base for a relative Location in the next reply.
      url = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299) {
      StreamGetError e{StreamGetError::Stage::Status, "HTTP " + std::to_string(status)};
      e.status = status;
      return std::unexpected(e);
    }
    StreamHead head{status, content_length(*response), std::nullopt};
    if (auto range = response->header("Content-Range")) head.content_range = std::string(*range);
    if (auto ok = on_head(head); !ok) {
      return std::unexpected(StreamGetError{StreamGetError::Stage::Callback, ok.error()});
    }
    if (dog) dog->extend(options.stall_limit);
    // Each read reuses it, so `on_piece` must copy whatever it wants to keep after it returns.
    std::string piece;  // one buffer for the whole body
    for (;;) {
      auto more = response->read_chunk_into(piece, stop);
      if (!more) {
        return std::unexpected(stopped(watching, StreamGetError::Stage::Body, more.error(), options.stall_limit));
      }
      // False marks the end of the body, the one way out that reports success.
      if (!*more) return {};
      // Moved before the callback runs, so the work of `on_piece` and the next read share one
      // `stall_limit`.
      if (dog) dog->extend(options.stall_limit);
      if (auto ok = on_piece(piece); !ok) {
        return std::unexpected(StreamGetError{StreamGetError::Stage::Callback, ok.error()});
      }
    }
  }
}

}  // namespace velmora::http
