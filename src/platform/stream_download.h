// stream_download.h: one streamed HTTP GET of a large file, for the installers.
//
// The body is handed out piece by piece as it arrives and never held whole. Two limits replace a
// whole-request time-out, which a download of hundreds of megabytes cannot have: the reply's head
// must arrive within `head_limit` (connecting included), and the body may not stall for longer
// than `stall_limit` between two pieces. A watchdog looks at the caller's cancel flag and at both
// limits every 50 ms and drops the connection when one of them trips. Redirects are followed up
// to `max_redirects`, each target checked to be http or https like the first address. A caller
// that hands its own client settings instead gets that client's limits and redirect handling, and
// only its cancel flag is watched. A start offset asks for the rest of the file from there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace velmora::http {

struct StreamGetOptions {
  std::string url;
  // A proxy the user chose ("http://..." or "https://..."); empty: the environment's.
  std::string proxy;
  std::chrono::milliseconds head_limit{20'000};
  std::chrono::milliseconds stall_limit{60'000};
  int max_redirects = 5;
  const std::atomic<bool>* cancel = nullptr;
  // Above 0: "Range: bytes={start_offset}-" is sent; the head's status tells whether the source
  // honoured it (206) or sends the whole file (200).
  std::uint64_t start_offset = 0;
  // Set: the client is built from these settings alone (`proxy`, both limits and `max_redirects`
  // above are not used), its own errors stand as they are, and the cancel flag goes to it directly.
  std::optional<ClientOptions> client;
  // The most body bytes taken (the pieces go to disk; the caller bounds the file); one more
  // fails the body with TooLarge.
  std::uint64_t max_body_bytes = kUnboundedBody;
};

// The final 2xx reply's head, before any body byte.
struct StreamHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;  // none when absent or not a number
  std::optional<std::string> content_range;     // as sent, when sent
};

struct StreamGetError {
  enum class Stage : std::uint8_t {
    Client,    // the client could not be built (a refused proxy included)
    Request,   // connecting, TLS, the head limit, a refused redirect
    Status,    // a final status outside 200-299 (`status` holds it)
    Body,      // reading the body failed or stalled
    Callback,  // a callback refused (its own message)
  };
  Stage stage = Stage::Request;
  std::string message;
  std::uint16_t status = 0;
  bool cancelled = false;  // the caller's flag stopped it
};

// `on_head` sees the final 2xx reply's head before any body byte; `on_piece` sees each piece.
// Either may refuse with a message, which ends the transfer.
std::expected<void, StreamGetError> stream_get(
    const StreamGetOptions& options, const std::function<std::expected<void, std::string>(const StreamHead&)>& on_head,
    const std::function<std::expected<void, std::string>(std::string_view)>& on_piece);

}  // namespace velmora::http
