/*
 * Keeps the two credentials of the remote service in the desktop keyring through libsecret, with a
 * JSON file in the local data directory as the fallback. Loading and storing both try the keyring
 * first, and only if a session bus address is set. When storing there succeeds the file is
 * deleted; otherwise the file receives both values. Loading turns to the file when a lookup fails
 * or the keyring holds neither value.
 */
#include "app/remote_secrets.h"

#include <libsecret/secret.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/environment.h"
#include "platform/replace_file.h"
#include "platform/unicode.h"

namespace velmora::app {
namespace {

// The schema name and the "item" attribute are what a lookup matches on. Changing either would
// make values stored earlier impossible to find.
const SecretSchema* secret_schema() {
  // The entry with the null name ends the attribute list, and the zero and null fields after it
  // are reserved by libsecret.
  static const SecretSchema schema = {
      "com.velmora.desktop.RemoteApi",
      SECRET_SCHEMA_NONE,
      {{"item", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// These are the attribute values that tell the two stored secrets apart, so they are part of the
// stored data and not just labels.
constexpr const char* kTokenItem = "internalToken";
constexpr const char* kPasswordItem = "bodyPassword";

// libsecret would otherwise try to start a bus of its own; without a session bus there is no
// Secret Service to reach.
bool session_bus_present() {
  // The process's own, the one libsecret reads.
  const std::optional<std::string> address = platform::process_environment().variable("DBUS_SESSION_BUS_ADDRESS");
  // A variable that is set but empty counts as no bus.
  return address && !address->empty();
}

// Takes over the error: the message is copied before the error is freed, and the caller must not
// use the pointer again. A null error gives a stand-by text.
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Has three outcomes: an error, an empty optional when nothing is stored, or the value.
std::expected<std::optional<std::string>, std::string> keyring_lookup(const char* item) {
  GError* error = nullptr;
  // The attribute names and values form a variable argument list, which the last nullptr ends.
  // Leaving it out would make libsecret read past the arguments.
  gchar* value = secret_password_lookup_sync(secret_schema(), nullptr, &error, "item", item, nullptr);
  // Must come before the null test, because the lookup returns null both on failure and when
  // nothing matches.
  if (error != nullptr) return std::unexpected(take_error(error));
  if (value == nullptr) return std::optional<std::string>();
  std::string out(value);
  // The returned buffer belongs to the caller. It is released with libsecret's own function, which
  // also wipes it, after the text has been copied out.
  secret_password_free(value);
  return std::optional<std::string>(std::move(out));
}

// An empty value removes the item instead of storing an empty secret, so a later lookup reports it
// as absent.
std::expected<void, std::string> keyring_store(const char* item, const std::string& value) {
  GError* error = nullptr;
  if (value.empty()) {
    // The return value is not needed: false without an error only means that there was nothing to
    // remove.
    secret_password_clear_sync(secret_schema(), nullptr, &error, "item", item, nullptr);
  } else {
    std::string label = std::string("Velmora ") + item;
    // An item with the same attributes is updated, so saving again does not pile up duplicates.
    // The label is only what keyring tools display.
    secret_password_store_sync(secret_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                               &error, "item", item, nullptr);
  }
  if (error != nullptr) return std::unexpected(take_error(error));
  return {};
}

std::filesystem::path secrets_file(const std::filesystem::path& dir) { return dir / kRemoteSecretsFileName; }

// No file is a normal case, for instance when nothing was saved or the keyring holds the values,
// and gives two empty secrets. A file that exists but cannot be read or parsed is an error.
std::expected<RemoteApiSecrets, std::string> read_file(const std::filesystem::path& dir) {
  std::filesystem::path path = secrets_file(dir);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return RemoteApiSecrets{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("无法读取远程服务凭据文件 " + path.string() + ": " + std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (!unicode::is_valid_utf8(text)) {
    return std::unexpected("远程服务凭据文件格式错误 " + path.string() + ": invalid UTF-8");
  }
  auto secrets = json::read_text<RemoteApiSecrets>(text);
  if (!secrets) return std::unexpected("远程服务凭据文件格式错误 " + path.string() + ": " + secrets.error());
  return *secrets;
}

// Two empty values mean deletion, which is how the store function gets rid of the file. If just
// one is set, the file is written with the other as an empty text.
std::expected<void, std::string> write_file(const std::filesystem::path& dir, const RemoteApiSecrets& secrets,
                                            const platform::Environment& env) {
  std::filesystem::path path = secrets_file(dir);
  std::error_code ec;
  if (secrets.internal_token.empty() && secrets.body_password.empty()) {
    // Removing a file that does not exist sets no error, so clearing twice succeeds both times.
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected("无法删除远程服务凭据文件 " + path.string() + ": " + ec.message());
    return {};
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("无法创建目录 " + dir.string() + ": " + ec.message());
  std::string text = json::write_text(secrets, json::Style::Pretty);
  // Owner-only whatever the umask; the temporary file is new, so no older bits carry over.
  auto written = env.replace_file(path, text, {.mode = 0600, .exact_mode = true});
  if (!written) {
    const files::ReplaceFailure& f = written.error();
    // The failed step picks the message, and the path shown is the one the failure reports, which
    // need not be the final file.
    const char* what =
        f.step == files::ReplaceStep::WriteTemporary ? "无法写入远程服务凭据文件 " : "无法提交远程服务凭据文件 ";
    return std::unexpected(what + f.path.string() + ": " + f.cause);
  }
  return {};
}

}  // namespace

// A keyring error is not returned: any failed lookup falls through to the file, whose result then
// decides.
std::expected<RemoteApiSecrets, std::string> load_remote_api_secrets(const std::filesystem::path& local_data_dir) {
  if (session_bus_present()) {
    auto token = keyring_lookup(kTokenItem);
    if (token) {
      auto password = keyring_lookup(kPasswordItem);
      // One stored value is enough to answer from the keyring. With the token "abc" and no
      // password the result is "abc" and an empty text; the file is not consulted for the other,
      // so the two sources are never mixed.
      if (password && (token->has_value() || password->has_value())) {
        return RemoteApiSecrets{token->value_or(""), password->value_or("")};
      }
    }
    // Nothing in the keyring (or no keyring answering): the file may hold them.
  }
  return read_file(local_data_dir);
}

// Storing two empty values clears both keyring items, if a bus is present, and the file.
std::expected<void, std::string> store_remote_api_secrets(const std::filesystem::path& local_data_dir,
                                                          const RemoteApiSecrets& secrets,
                                                          const platform::Environment& env) {
  if (session_bus_present()) {
    auto stored = keyring_store(kTokenItem, secrets.internal_token);
    // Tried only once the token is stored; a failure of either sends both values to the file.
    if (stored) stored = keyring_store(kPasswordItem, secrets.body_password);
    // The empty record makes write_file delete the file. If that fails, the error is returned
    // although the keyring already has the values.
    if (stored) {
      // The keyring holds them now: no copy stays on disk.
      return write_file(local_data_dir, RemoteApiSecrets{}, env);
    }
  }
  // Reached without a session bus or after a keyring error, whose text is dropped.
  return write_file(local_data_dir, secrets, env);
}

// The settings page reads and writes the remote service's credentials through the core, so they
// never sit in the web view's storage.
void register_remote_secrets_commands(commands::CommandRegistry& registry) {
  static constexpr commands::StringArg kInternalToken{"internalToken"};
  static constexpr commands::StringArg kBodyPassword{"bodyPassword"};
  registry.add(
      {.name = "get_velmora_remote_api_secrets",
       .mode = commands::RunMode::Task,
       .takes_app = true,
       .result = commands::returns<RemoteApiSecrets>(),
       .handler = [](const commands::CommandContext& ctx, const commands::CommandArgs&) -> commands::CommandResult {
         auto dir = ctx.app().app_local_data_dir();
         if (!dir) return std::unexpected(dir.error());
         auto secrets = load_remote_api_secrets(*dir);
         if (!secrets) return std::unexpected(secrets.error());
         return commands::Answer::json(*secrets);
       }});
  registry.add({.name = "set_velmora_remote_api_secrets",
                .mode = commands::RunMode::Task,
                .takes_app = true,
                .args = {kInternalToken, kBodyPassword},
                .result = commands::returns_text("null"),
                .handler = [](const commands::CommandContext& ctx,
                              const commands::CommandArgs& args) -> commands::CommandResult {
                  auto dir = ctx.app().app_local_data_dir();
                  if (!dir) return std::unexpected(dir.error());
                  // Filled by position, token first. Both are strings, so swapping them would
                  // still compile.
                  RemoteApiSecrets secrets{args[kInternalToken], args[kBodyPassword]};
                  if (auto stored = store_remote_api_secrets(*dir, secrets, ctx.environment()); !stored) {
                    return std::unexpected(stored.error());
                  }
                  return commands::Answer::null();
                }});
}

}  // namespace velmora::app
