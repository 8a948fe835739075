// remote_secrets.h: the remote translation service's token and body password, kept by the core.
//
// The settings page never stores them in the web view: it reads them from here at start and
// writes them back when the user changes them. They live in the desktop's Secret Service where
// one answers on the session bus, otherwise in an owner-only (0600) file in the local data
// folder, replaced through a temporary sibling and a rename. Neither value is ever logged.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "commands/command.h"
#include "platform/environment.h"

namespace velmora::app {

struct RemoteApiSecrets {
  std::string internal_token;
  std::string body_password;
  bool operator==(const RemoteApiSecrets&) const = default;
};

// The fallback file inside the local data folder.
inline constexpr std::string_view kRemoteSecretsFileName = "remote-api-secrets.json";

// Reads both values; empty texts when nothing is stored.
[[nodiscard]]
std::expected<RemoteApiSecrets, std::string> load_remote_api_secrets(const std::filesystem::path& local_data_dir);
// Stores both values; an empty text removes that value.
[[nodiscard]]
std::expected<void, std::string> store_remote_api_secrets(const std::filesystem::path& local_data_dir,
                                                          const RemoteApiSecrets& secrets,
                                                          const platform::Environment& env);

// get_velmora_remote_api_secrets, set_velmora_remote_api_secrets.
void register_remote_secrets_commands(commands::CommandRegistry& registry);

}  // namespace velmora::app

template <>
struct velmora::json::RecordTraits<velmora::app::RemoteApiSecrets> {
  using T = velmora::app::RemoteApiSecrets;
  static constexpr std::string_view name = "RemoteApiSecrets";
  static constexpr auto fields =
      std::make_tuple(defaulted("internalToken", &T::internal_token), defaulted("bodyPassword", &T::body_password));
};
