// app_context.h: the fixed record the shell starts from: identity, the two windows, the
// security settings, the updater settings, the window icon, the permission table and the
// embedded front end. Everything is compiled in; nothing is read from outside the program.
// Built once, before any window exists, then shared read-only between threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.h"
#include "shell/embedded_files.h"
#include "shell/permissions.h"
#include "updates/semver.h"
#include "updates/updater.h"

namespace velmora::shell {

struct AppIdentity {
  std::string product_name;
  std::string version_text;
  updates::SemVer version;
  std::string identifier;
  std::string package_name;
  std::string description;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct WindowDeclaration {
  std::string label;
  std::string start_page;
  std::string title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  // Shared by both windows.
  bool visible = false;
  bool decorations = false;
  bool transparent = true;
  bool shadow = true;
  bool file_drop = true;
  bool focus = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
};

struct SecuritySettings {
  std::string content_security_policy;
  bool rewrite_policy = true;
  // The asset protocol serves a file only at any depth below "$APPDATA/jobs".
  std::string asset_scope = "$APPDATA/jobs/**/*";
};

inline constexpr int kIconSize = 32;

struct AppContext {
  AppIdentity identity;
  std::vector<WindowDeclaration> windows;  // "main", then "onboarding"
  SecuritySettings security;
  std::map<std::string, json::Value> plugin_settings;  // "updater" only
  updates::UpdaterSettings updater;
  std::vector<std::uint8_t> icon_rgba;  // 32 x 32 straight RGBA, rows top to bottom
  EmbeddedFileSet frontend;
  PermissionTable permissions;

  const WindowDeclaration* window(std::string_view label) const;
};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' blob:; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: asset: http://asset.localhost; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost";

// Builds the context around `frontend`. Fails on a version text that is not a semantic version
// or a window pattern that does not compile; with the fixed values neither occurs.
std::expected<AppContext, std::string> build_app_context(EmbeddedFileSet frontend);

// The default window icon: a light square with transparent rounded corners and a dark outlined
// tablet.
std::vector<std::uint8_t> default_window_icon();

}  // namespace velmora::shell
