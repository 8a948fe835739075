/*
 * Words the faults of install_io.h for the user and runs the loop that tries one source after
 * another. Each fault function picks a template from the installer's table by the fault's kind,
 * and fill() puts the cause and the numbers into it; a stream fault also passes through
 * redact_in(), so that the fetched address loses its credentials. A cancelled download or check
 * gives an empty text. fetch_from_sources() uses none of these texts: it hands on the error string
 * an attempt brought back.
 */
#include "platform/install_pipeline.h"

#include "platform/http_client.h"
#include "platform/http_status.h"

namespace velmora::install_io {
namespace {

// Every occurrence of `url` in `text` in its redacted form, so no message carries credentials.
std::string redact_in(std::string text, std::string_view url, std::string_view mark) {
  const std::string safe = http::redact_url_credentials(url, mark);
  // An empty `url` has to leave here: find() matches an empty string at every position, so the
  // loop below would go on inserting.
  if (safe == url || url.empty()) return text;
  // The search resumes after the inserted text, so a `safe` that contained `url` could not keep
  // the loop going. Only the exact spelling of `url` is found.
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + safe.size())) {
    text.replace(at, url.size(), safe);
  }
  return text;
}

std::string stream_fault_text(const http::StreamGetError& e, const DownloadWords& words,
                              const DownloadContext& context) {
  using Stage = http::StreamGetError::Stage;
  std::string_view text;
  switch (e.stage) {
    // With no proxy given, a client that cannot be made is put down to its build; with one given,
    // to the proxy.
    case Stage::Client: text = context.proxy.empty() ? words.client.build : words.client.proxy; break;
    case Stage::Request: text = words.transfer.request; break;
    case Stage::Status: text = words.transfer.status; break;
    case Stage::Body: text = words.transfer.body; break;
    case Stage::Callback: text = words.transfer.callback; break;
  }
  // Redacted after the filling, because the cause may quote the address.
  return redact_in(fill(text, {{"cause", e.message},
                               {"status", std::to_string(e.status)},
                               {"reason", http::status_with_reason(e.status)},
                               {"proxy", std::string(context.proxy)}}),
                   context.source, context.redact_mark);
}

}  // namespace

// One pass from left to right: inserted values are not searched again, so a cause that itself
// contains "{limit}" is shown as it came. "Code {status} {x}" with status = 404 gives "Code 404
// {x}". An opening brace with no "}" after it ends the loop, and the rest is copied unchanged.
std::string fill(std::string_view text, const std::vector<Filled>& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const Filled* found = nullptr;
    for (const Filled& value : values) {
      // The loop runs on after a match, so of two values with the same name the last one is used.
      if (value.name == name) found = &value;
    }
    // A brace that names no value stays as it is.
    if (found) {
      out += found->value;
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    at = close + 1;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

std::string download_fault_text(const DownloadFault& fault, const DownloadWords& words,
                                const DownloadContext& context) {
  using Kind = DownloadFault::Kind;
  const auto with_cause = [](std::string_view text, std::string cause) { return fill(text, {{"cause", cause}}); };
  switch (fault.kind) {
    case Kind::Stream: return stream_fault_text(fault.stream, words, context);
    case Kind::Head: return with_cause(words.head, fault.message);
    case Kind::Folder: return with_cause(words.file.folder, fault.message);
    case Kind::Open: return with_cause(words.file.open, errno_text(fault.error));
    case Kind::Write: return with_cause(words.file.write, errno_text(fault.error));
    case Kind::Close: return with_cause(words.file.close, errno_text(fault.error));
    case Kind::OverLimit:
      // The fault carries only the bytes reached, so `context.limit` must be the limit the
      // download ran with.
      return fill(words.over_limit, {{"bytes", std::to_string(fault.bytes)}, {"limit", std::to_string(context.limit)}});
    case Kind::Cancelled: break;
  }
  return {};
}

std::string copy_fault_text(const CopyFault& fault, const CopyWords& words, std::uint64_t limit) {
  using Kind = CopyFault::Kind;
  const std::string cause = fault.error == 0 ? std::string("not a regular file") : errno_text(fault.error);
  std::string_view text;
  switch (fault.kind) {
    case Kind::OpenSource: text = fault.source_exists ? words.source.open : words.source.missing; break;
    case Kind::CheckSource: text = words.source.check; break;
    case Kind::ReadSource: text = words.source.read; break;
    case Kind::TooLarge: text = words.too_large; break;
    case Kind::OverLimit: text = words.over_limit; break;
    case Kind::Folder: return fill(words.target.folder, {{"cause", fault.message}});
    case Kind::Create: text = words.target.open; break;
    case Kind::Write: text = words.target.write; break;
    case Kind::Close: text = words.target.close; break;
  }
  return fill(text, {{"cause", cause}, {"bytes", std::to_string(fault.bytes)}, {"limit", std::to_string(limit)}});
}

std::string verify_fault_text(const VerifyFault& fault, const VerifyWords& words, const FileExpectation& expected) {
  using Kind = VerifyFault::Kind;
  switch (fault.kind) {
    case Kind::Size: return fill(words.size, {{"cause", fault.message}});
    case Kind::Read:
      return fill(fault.read.open ? words.read.open : words.read.read, {{"cause", errno_text(fault.read.error)}});
    case Kind::WrongSize:
      // The fault holds only what was found; `expected` must be the expectation given to
      // verify_file(), or the message compares the wrong numbers.
      return fill(words.wrong_size, {{"expected", std::to_string(expected.size.value_or(0))},
                                     {"found", std::to_string(fault.found.size)}});
    case Kind::WrongDigest:
      return fill(words.wrong_digest, {{"expected", expected.sha256.value_or("")}, {"found", fault.found.sha256}});
    case Kind::Cancelled: break;
  }
  return {};
}

// If the first of three sources gives NextSource and the second Delivered, the calls are begin(0),
// attempt(0), failed(0), begin(1), attempt(1), and the result is 1. `begin` and `failed` may be
// empty; `attempt` is called untested and must be set.
std::expected<std::size_t, SourceOutcome> fetch_from_sources(const std::vector<std::string>& sources,
                                                             const SourceSteps& steps) {
  const auto cancelled = [&] { return steps.cancel != nullptr && steps.cancel->load(); };
  SourceOutcome last{SourceOutcome::Kind::NextSource, {}};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (cancelled()) return std::unexpected(SourceOutcome{SourceOutcome::Kind::Cancelled, {}});
    if (steps.begin) steps.begin(i, sources[i]);
    SourceOutcome outcome = steps.attempt(i, sources[i]);
    switch (outcome.kind) {
      case SourceOutcome::Kind::Delivered: return i;
      case SourceOutcome::Kind::Stop:
      case SourceOutcome::Kind::Cancelled: return std::unexpected(std::move(outcome));
      case SourceOutcome::Kind::NextSource: break;
    }
    if (steps.failed) steps.failed(i, sources[i], outcome.error);
    // Tested here as well as at the top of the loop, so that a cancel during the last source's
    // attempt ends as Cancelled and not as NextSource.
    if (cancelled()) return std::unexpected(SourceOutcome{SourceOutcome::Kind::Cancelled, std::move(outcome.error)});
    last = std::move(outcome);
  }
  return std::unexpected(std::move(last));
}

}  // namespace velmora::install_io
