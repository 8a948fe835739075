/*
 * Turns a batch of texts into the JSON body of one request, and the reply body back into one
 * translation per text. Prompts are built in the order of the texts, and the reply is matched to
 * them by index alone. The parser looks for a "data:" line to choose between the stream form and
 * the single document; both fill a row of slots, and a collecting step turns the slots into the
 * result or reports the first gap. Secrets are masked separately for the request log and for the
 * reply preview that a failed result can carry.
 */
#include "rwkv_api/lightning_protocol.h"

#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/unicode.h"
#include "rwkv_api/language_names.h"

namespace velmora::rwkv_api::reply {

// The reply records; keys not listed are ignored, a key given twice is refused.
struct Message {
  std::string content;  // absent: empty; null refused
};
struct Choice {
  std::uint64_t index = 0;
  Message message;
};
struct Response {
  std::vector<Choice> choices;
};
// Both pieces may be absent: such a choice is accepted and adds nothing to its slot, while a
// choice without `index` makes its whole chunk unreadable.
struct StreamingChoice {
  std::uint64_t index = 0;
  std::optional<Message> delta;
  std::optional<Message> message;
};
struct StreamingChunk {
  std::vector<StreamingChoice> choices;
};

}  // namespace velmora::rwkv_api::reply

template <>
struct velmora::json::RecordTraits<velmora::rwkv_api::reply::Message> {
  using T = velmora::rwkv_api::reply::Message;
  static constexpr std::string_view name = "RwkvChatCompletionMessage";
  static constexpr auto fields = std::make_tuple(defaulted("content", &T::content));
};
template <>
struct velmora::json::RecordTraits<velmora::rwkv_api::reply::Choice> {
  using T = velmora::rwkv_api::reply::Choice;
  static constexpr std::string_view name = "RwkvChatCompletionChoice";
  static constexpr auto fields = std::make_tuple(required("index", &T::index), required("message", &T::message));
};
template <>
struct velmora::json::RecordTraits<velmora::rwkv_api::reply::Response> {
  using T = velmora::rwkv_api::reply::Response;
  static constexpr std::string_view name = "RwkvChatCompletionsResponse";
  static constexpr auto fields = std::make_tuple(required("choices", &T::choices));
};
template <>
struct velmora::json::RecordTraits<velmora::rwkv_api::reply::StreamingChoice> {
  using T = velmora::rwkv_api::reply::StreamingChoice;
  static constexpr std::string_view name = "RwkvStreamingChoice";
  static constexpr auto fields =
      std::make_tuple(required("index", &T::index), optional("delta", &T::delta), optional("message", &T::message));
};
template <>
struct velmora::json::RecordTraits<velmora::rwkv_api::reply::StreamingChunk> {
  using T = velmora::rwkv_api::reply::StreamingChunk;
  static constexpr std::string_view name = "RwkvStreamingChunk";
  static constexpr auto fields = std::make_tuple(required("choices", &T::choices));
};

namespace velmora::rwkv_api {

namespace {

// Counted in decoded characters, not bytes: 2000 Chinese characters of three bytes each make a
// preview of 6000 bytes.
constexpr std::size_t kPreviewChars = 2000;

// The reader works on bytes and wants valid UTF-8; bodies from the client already are.
template <class T>
std::expected<T, std::string> read_reply(std::string_view text) {
  // The repaired copy is a temporary that lives until read_text returns. The reply records own
  // their strings, so the result does not point into it.
  if (!unicode::is_valid_utf8(text)) return json::read_text<T>(unicode::lossy_utf8(text));
  return json::read_text<T>(text);
}

// The body's lines, split at line feeds, one carriage return before each dropped.
std::vector<std::string_view> split_lines(std::string_view body) {
  // The lines are views into `body`, which must outlive them. "a\r\nb\n" gives "a", "b" and an
  // empty last line; an empty body gives one empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = body.find('\n', start);
    std::string_view line = body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// Each slot gathers the pieces of one translation in order of arrival, so chunks of different
// choices may be interleaved. Pieces are joined untrimmed, because a space at the edge of a piece
// belongs to the text: "good " and "day" must give "good day". Trimming waits until the slots are
// collected.
std::expected<std::vector<std::string>, std::string> parse_stream(const std::vector<std::string_view>& lines,
                                                                  std::size_t n) {
  std::vector<std::string> slots(n);
  for (std::string_view raw : lines) {
    std::string_view line = unicode::trim(raw);
    if (!line.starts_with("data:")) continue;
    std::string_view data = unicode::trim(line.substr(5));
    // The end mark is skipped like an empty line and does not stop the loop; data lines after it
    // are still read.
    if (data.empty() || data == "[DONE]") continue;
    auto chunk = read_reply<reply::StreamingChunk>(data);
    // One unreadable chunk fails the whole batch, and the pieces gathered so far are dropped.
    if (!chunk) return std::unexpected("stream JSON parse failed: " + chunk.error());
    for (const reply::StreamingChoice& choice : chunk->choices) {
      // The index comes from the reply, so this check keeps the write inside `slots`; surplus
      // choices are ignored.
      if (choice.index >= n) continue;
      // `delta` wins when both are present, even if its content is empty, so the same text is not
      // added twice.
      if (choice.delta) slots[choice.index] += choice.delta->content;
      else if (choice.message) slots[choice.index] += choice.message->content;
    }
  }
  return collect_stream_choice_translations(std::move(slots));
}

std::expected<std::vector<std::string>, std::string> parse_document(std::string_view body, std::size_t n) {
  auto response = read_reply<reply::Response>(body);
  if (!response) return std::unexpected("JSON parse failed: " + response.error());
  // An unset slot means that no choice came for that index.
  std::vector<std::optional<std::string>> slots(n);
  for (const reply::Choice& choice : response->choices) {
    // Tested before the content, so an empty surplus choice does not fail the batch.
    if (choice.index >= n) continue;
    std::string_view content = unicode::trim(choice.message.content);
    if (content.empty()) return std::unexpected("choice " + std::to_string(choice.index) + " returned empty content");
    // A repeated index overwrites the earlier text here, whereas the stream form appends to it.
    slots[choice.index] = std::string(content);
  }
  return collect_choice_translations(std::move(slots));
}

// Advances by whole characters, so the cut does not split a UTF-8 sequence: two characters of
// "aéb" end at byte 3, after the two-byte "é".
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) pos += unicode::decode_next(text, pos).length;
  return std::string(text.substr(0, pos));
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so the loop below would never end.
  if (what.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    // Continues behind the inserted marker. A secret such as "red" also occurs inside "<redacted>"
    // and would otherwise be found again without end.
    pos += with.size();
  }
}

}  // namespace

std::string build_api_url(std::string_view base_url, std::string_view endpoint) {
  std::string base(unicode::trim(base_url));
  if (base.find("://") == std::string::npos) base.insert(0, "http://");
  while (base.ends_with('/')) base.pop_back();
  while (endpoint.starts_with('/')) endpoint.remove_prefix(1);
  base += '/';
  base += endpoint;
  return base;
}

std::string build_lightning_prompt(std::string_view text, std::string_view source_lang, std::string_view target_lang) {
  const std::string_view source = language_name(source_lang);
  const std::string_view target = language_name(target_lang);
  std::string prompt;
  // The 5 covers the fixed characters: two for ": ", two for the line feeds and one for the last
  // colon.
  prompt.reserve(source.size() + text.size() + target.size() + 5);
  prompt += source;
  prompt += ": ";
  if (has_repeated_punctuation(text)) prompt += collapse_repeated_punctuation(text);
  else prompt += text;
  prompt += "\n\n";
  prompt += target;
  prompt += ':';
  return prompt;
}

// Prompt i belongs to text i. The reply's `index` counts in this order, so leaving out or moving a
// text would shift the translations.
std::vector<std::string> build_lightning_prompts(std::span<const std::string> texts, std::string_view source_lang,
                                                 std::string_view target_lang) {
  std::vector<std::string> prompts;
  prompts.reserve(texts.size());
  for (const std::string& text : texts) prompts.push_back(build_lightning_prompt(text, source_lang, target_lang));
  return prompts;
}

// Sets only the prompts and the password; the sampling values stay at the record's defaults.
LightningContentsRequest new_lightning_request(std::span<const std::string> texts, std::string_view body_password,
                                               std::string_view source_lang, std::string_view target_lang) {
  LightningContentsRequest request;
  request.contents = build_lightning_prompts(texts, source_lang, target_lang);
  request.password = std::string(body_password);
  return request;
}

std::string serialize_lightning_request(const LightningContentsRequest& r) {
  return json::write_text(r, json::Style::Compact);
}

json::Value serialize_lightning_request_for_log(const LightningContentsRequest& r) {
  // As a value its keys come out in byte order, which is the order the log wants.
  LightningContentsRequest masked = r;
  // Only the copy is changed, so the request itself keeps its password. An empty one stays empty,
  // which lets the log show that none was set.
  if (!masked.password.empty()) masked.password = "[redacted]";
  return json::to_value(masked);
}

std::expected<std::vector<std::string>, std::string> parse_rwkv_api_response(std::string_view body,
                                                                             std::size_t expected_count) {
  const std::vector<std::string_view> lines = split_lines(body);
  // One "data:" line anywhere decides for the stream form. A valid JSON document cannot hold such
  // a line, since line feeds inside its strings are escaped and its keys start with a quote.
  for (std::string_view line : lines) {
    if (unicode::trim_start(line).starts_with("data:")) return parse_stream(lines, expected_count);
  }
  return parse_document(body, expected_count);
}

std::expected<std::vector<std::string>, std::string> collect_choice_translations(
    std::vector<std::optional<std::string>> slots) {
  std::vector<std::string> out;
  out.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // With three slots and the second unset, the error names index 1 and the other two
    // translations are dropped.
    if (!slots[i]) return std::unexpected("missing translation for choice index " + std::to_string(i));
    out.push_back(std::move(*slots[i]));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> collect_stream_choice_translations(
    std::vector<std::string> slots) {
  std::vector<std::string> out;
  out.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // The joined text is trimmed here for the first time, so a slot that received only white space
    // counts as missing, like one that received nothing.
    std::string_view trimmed = unicode::trim(slots[i]);
    if (trimmed.empty()) return std::unexpected("missing translation for stream choice index " + std::to_string(i));
    out.emplace_back(trimmed);
  }
  return out;
}

std::string mask_secrets(std::string_view text, std::string_view internal_token, std::string_view body_password,
                         std::string_view marker) {
  std::string out(text);
  replace_all(out, internal_token, marker);
  replace_all(out, body_password, marker);
  return out;
}

// Masks first and cuts afterwards. In the other order a secret lying across the cut would leave
// its first part readable in the preview.
std::string preview_raw_response(std::string_view body, std::string_view internal_token,
                                 std::string_view body_password) {
  return first_chars(mask_secrets(body, internal_token, body_password, "<redacted>"), kPreviewChars);
}

// The token and the password serve only to mask the preview. Latency is taken here, so it includes
// everything since `start`, up to the building of this result.
RwkvApiResult new_api_failure_result(std::optional<std::uint16_t> status_code, std::string_view body,
                                     std::string_view internal_token, std::string_view body_password, bool want_preview,
                                     std::string message, std::chrono::steady_clock::time_point start) {
  RwkvApiResult result;
  result.ok = false;
  result.status_code = status_code;
  if (want_preview) result.raw_response_preview = preview_raw_response(body, internal_token, body_password);
  result.message = std::move(message);
  result.latency_ms = elapsed_ms(start);
  return result;
}

}  // namespace velmora::rwkv_api
