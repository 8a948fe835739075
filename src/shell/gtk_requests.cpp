// gtk_requests.cpp: what the window's page asks of the shell, answered: its own pages on the
// `velmora` scheme, job files on `asset`, and the bridge's invocations on `ipc`, read off the
// window's thread, checked, run and replied to in the order the page sent them.
#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <type_traits>

#include "commands/process_log.h"
#include "shell/asset_scope.h"
#include "shell/bridge_script.h"
#include "shell/gtk_shell.h"
#include "shell/main_thread.h"

namespace velmora::shell {
namespace {

bool keys_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Takes `bytes`' reference.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type, GBytes* bytes,
                    const Headers& headers = {}) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers set here replace the response's own, its content type included; the page's
  // bridge tells byte answers from JSON by it.
  soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                    const std::string& body, const Headers& headers = {}) {
  finish_request(request, status, content_type, g_bytes_new(body.data(), body.size()), headers);
}

// The bytes of `body`, moved, not copied: an answer (a whole PDF, say) is handed over on the
// window's thread.
template <class Body>
GBytes* bytes_of(Body&& body) {
  auto* held = new std::remove_cvref_t<Body>(std::move(body));
  return g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer data) { delete static_cast<std::remove_cvref_t<Body>*>(data); }, held);
}

void finish_result(WebKitURISchemeRequest* request, commands::CommandResult&& result) {
  if (!result) {
    finish_request(request, 400, "application/json", commands::command_error_json(result.error()));
  } else if (result->is_bytes()) {
    finish_request(request, 200, "application/octet-stream", bytes_of(std::get<1>(std::move(result->body))));
  } else if (auto* shared = std::get_if<2>(&result->body)) {
    auto* held = new std::shared_ptr<const std::string>(std::move(*shared));
    finish_request(request, 200, "application/json",
                   g_bytes_new_with_free_func(
                       (*held)->data(), (*held)->size(),
                       [](gpointer data) { delete static_cast<std::shared_ptr<const std::string>*>(data); }, held));
  } else {
    finish_request(request, 200, "application/json", bytes_of(std::get<0>(std::move(result->body))));
  }
}

void drop_ipc_request(WebKitURISchemeRequest* request, const char* why) {
  commands::log_line(std::string("[ipc] dropped an invocation: ") + why);
  finish_request(request, 403, "text/plain; charset=utf-8", "invocation refused");
}

// The body, read no further than one byte past `limit`: a longer one is refused unread. Read
// straight into the string, whose room doubles: a body of megabytes costs one copy.
std::string read_stream(GInputStream* stream, std::size_t limit) {
  std::string out;
  if (stream == nullptr) return out;
  std::size_t used = 0;
  while (used <= limit) {
    if (out.size() - used < 16384) out.resize(std::max<std::size_t>(65536, out.size() * 2));
    const std::size_t want = std::min(out.size() - used, limit + 1 - used);
    gssize n = g_input_stream_read(stream, out.data() + used, want, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

void GtkShell::serve_app_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // The path alone loses the query; the resolution drops it anyway.
  auto served =
      serve_embedded_request(context_->frontend, path ? path : "/", context_->security.content_security_policy);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  Headers headers;
  if (served->content_security_policy)
    headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
  finish_request(request, 200, served->content_type, std::string(served->body.begin(), served->body.end()), headers);
}

void GtkShell::serve_asset_request(WebKitURISchemeRequest* request) {
  const char* raw_uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view uri = raw_uri ? raw_uri : "";
  // asset://localhost/<percent-encoded absolute path>
  std::string_view rest = uri.substr(std::min(uri.size(), std::string_view("asset://localhost").size()));
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  auto data = app_data_dir();
  auto file = data ? resolve_asset_path(rest, *data) : std::unexpected(data.error());
  std::string body;
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) file = std::unexpected(std::string("cannot read ") + file->string());
  }
  if (!file) {
    finish_request(request, 403, "text/plain; charset=utf-8", file.error());
    return;
  }
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  finish_request(request, 200, content_type_for(file->string(), bytes), body);
}

void GtkShell::serve_ipc_request(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* window = view ? find_window(view) : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto drop = [&](const char* why) { drop_ipc_request(request, why); };
  if (window == nullptr) return drop("not from one of our windows");
  const char* page = webkit_web_view_get_uri(view);
  bool local = page != nullptr && std::string_view(page).starts_with(std::string(kAppOrigin) + "/");
  if (!local) return drop("the page is not of our origin");
  if (method == nullptr || std::string_view(method) != "POST") return drop("not a POST");

  // The body is read and parsed by a worker: copying megabytes into fresh memory would hold the
  // window. What comes of it continues here in arrival order, so invocations still reach the
  // dispatcher in the order the page sent them. The body stream is ours (the request hands it
  // over) and is let go here, on the thread its web view lives on.
  g_object_ref(request);
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  const std::uint64_t slot = next_body_++;
  auto parse = [this, request, stream, slot, label = window->label] {
    std::string body = read_stream(stream, commands::kMaxRequestBytes);
    // The same reading as velmora-invoke's: a member given twice (two command names, two keys)
    // drops the request, and keys repeated in "args" go with the invocation to be refused.
    auto text =
        std::make_shared<std::expected<commands::RequestText, std::string>>(commands::read_request_text(body, "args"));
    std::string().swap(body);
    post([this, request, stream, slot, label, text] {
      if (stream != nullptr) g_object_unref(stream);
      read_bodies_[slot] = [this, request, label, text] {
        continue_ipc_request(request, label, std::move(*text));
        g_object_unref(request);
      };
      deliver_read_bodies();
    });
  };
  if (!pools_.spawn(std::move(parse))) {
    // The worker pools have shut down: the process is ending.
    if (stream != nullptr) g_object_unref(stream);
    read_bodies_[slot] = [request] {
      drop_ipc_request(request, "the program is ending");
      g_object_unref(request);
    };
    deliver_read_bodies();
  }
}

void GtkShell::deliver_read_bodies() {
  for (auto next = read_bodies_.find(next_delivered_body_); next != read_bodies_.end();
       next = read_bodies_.find(next_delivered_body_)) {
    auto work = std::move(next->second);
    read_bodies_.erase(next);
    ++next_delivered_body_;
    work();
  }
}

void GtkShell::continue_ipc_request(WebKitURISchemeRequest* request, const std::string& label,
                                    std::expected<commands::RequestText, std::string> request_text) {
  auto drop = [&](const char* why) { drop_ipc_request(request, why); };
  Window* window = find_window(label);
  if (window == nullptr) return drop("not from one of our windows");
  if (!request_text) return drop(("the body does not read: " + request_text.error()).c_str());
  json::Value* parsed = &request_text->value;
  if (!parsed->is_object()) return drop("the body is not a JSON object");
  const json::Value* key = parsed->find("key");
  const json::Value* command = parsed->find("command");
  if (key == nullptr || !key->is_string() || !keys_equal(key->as_string(), invoke_key_))
    return drop("wrong invoke key");
  if (command == nullptr || !command->is_string()) return drop("no command name");
  const std::string name = command->as_string();
  json::Value args(json::Object{});
  if (auto given = parsed->as_object().find("args"); given != parsed->as_object().end())
    args = std::move(given->second);

  // Only a page of our origin got this far (checked when the request arrived).
  auto verdict = authorize_ipc_request(context_->permissions, {name, window->label, window->label, true});
  if (verdict.verdict == IpcVerdict::Refused) {
    return finish_result(request, std::unexpected(commands::CommandError(commands::ErrorCode::CommandNotAllowed,
                                                                         std::move(verdict.error), name)));
  }
  g_object_ref(request);
  auto reply = [request](commands::CommandResult result) {
    auto shared = std::make_shared<commands::CommandResult>(std::move(result));
    auto finish = [request, shared] {
      finish_result(request, std::move(*shared));
      g_object_unref(request);
    };
    if (on_main_thread()) {
      finish();
    } else {
      post(finish);
    }
  };
  if (verdict.verdict == IpcVerdict::PluginAdmitted) {
    run_plugin_command(*window, name, args, reply);
    return;
  }
  // The dispatcher may answer on any thread, and exactly once.
  auto shared_reply = std::make_shared<std::function<void(commands::CommandResult)>>(reply);
  commands::Invocation invocation{
      name, commands::Payload(std::move(args)),
      commands::AnswerChannel([shared_reply](commands::CommandResult r) { (*shared_reply)(std::move(r)); }),
      std::move(request_text->repeated_argument_keys)};
  if (!command_hook_ || !command_hook_(std::move(invocation)))
    reply(std::unexpected(commands::command_not_found(name)));
}

}  // namespace velmora::shell
