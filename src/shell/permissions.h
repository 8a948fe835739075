// permissions.h: which plug-in commands the pages may call, and from which windows.
//
// One capability (windows "main", "onboarding", "source-*", "translation-*"; local pages only)
// expands through the plug-ins' default sets into a fixed table of allowed command keys
// "plugin:<plug-in>|<command>". The table is built once with the AppContext and only read
// afterwards, so it needs no lock. The program's own commands are not governed by it.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

// A glob over a whole label: "*" matches any run of characters, "?" one character; every other
// character stands for itself. Case-sensitive.
class GlobPattern {
 public:
  static std::expected<GlobPattern, std::string> compile(std::string_view source);
  bool matches(std::string_view text) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

enum class GrantContext : std::uint8_t { Local, Remote };

struct CommandGrant {
  GrantContext context = GrantContext::Local;
  std::string remote_pattern;  // for remote grants only
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

// One plug-in of the catalogue: its built-in commands and its default set.
struct PluginEntry {
  std::string key;                         // "core:window", "dialog"
  std::vector<std::string> commands;       // built-in command names
  std::vector<std::string> default_set;    // allow-permission ids, or "<entry>:default" for "core"
};

struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  bool own_commands_governed = false;
};

// The shell's catalogue, one entry per plug-in.
const std::vector<PluginEntry>& plugin_catalogue();

// Resolves the application's capability against the catalogue. Fails only on a window pattern
// that does not compile.
std::expected<PermissionTable, std::string> build_permission_table();

// The grants that admit the request, or none when it is refused.
std::optional<std::vector<const CommandGrant*>> resolve_command_access(const PermissionTable& table,
                                                                       std::string_view command_key,
                                                                       std::string_view window_label,
                                                                       std::string_view webview_label,
                                                                       bool local_origin);

struct IpcRequestInfo {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  bool local_origin = false;
};

enum class IpcVerdict : std::uint8_t { Dispatch, PluginAdmitted, Refused };

struct IpcAuthorization {
  IpcVerdict verdict = IpcVerdict::Refused;
  std::string error;  // "Command <command> not allowed by ACL" when refused
};

// The gate in front of every IPC request: own commands from local pages go to the dispatcher;
// plug-in commands ("plugin:...") and anything from elsewhere are looked up in the table.
IpcAuthorization authorize_ipc_request(const PermissionTable& table, const IpcRequestInfo& request);

}  // namespace velmora::shell
