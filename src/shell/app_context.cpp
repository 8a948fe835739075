/*
 * Assembles the shell's start-up record from compiled-in values and draws the window icon pixel by
 * pixel. build_app_context fills one AppContext and hands it back whole; parsing the version and
 * building the permission table are the steps that can fail, and either error ends the build. The
 * updater settings are stored twice, typed and as JSON, and the JSON is made from the typed copy
 * so that the two agree.
 */
#include "shell/app_context.h"

#include <cmath>

#ifndef VELMORA_UPDATE_HOST
#define VELMORA_UPDATE_HOST "updates.velmora.invalid"
#endif
#ifndef VELMORA_UPDATE_PUBKEY
#define VELMORA_UPDATE_PUBKEY ""
#endif

namespace velmora::shell {

// The pointer refers into windows, so it is valid only while that vector is left unchanged; an
// unknown label gives null.
const WindowDeclaration* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::vector<std::uint8_t> default_window_icon() {
  std::vector<std::uint8_t> rgba(kIconSize * kIconSize * 4, 0);
  auto inside_rounded = [](int x, int y, int x0, int y0, int x1, int y1, int r) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    // Clamping finds the nearest point of the rectangle inset by r, so only corner pixels can be
    // too far away. For 0..31 with r = 6, pixel (0,0) clamps to (6,6) and 36 + 36 = 72 exceeds 36,
    // so it is outside; (0,6) gives 36 and is inside.
    int cx = x < x0 + r ? x0 + r : (x > x1 - r ? x1 - r : x);
    int cy = y < y0 + r ? y0 + r : (y > y1 - r ? y1 - r : y);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      std::uint8_t* px = &rgba[(y * kIconSize + x) * 4];
      if (!inside_rounded(x, y, 0, 0, 31, 31, 6)) continue;
      px[0] = 0xf4, px[1] = 0xf1, px[2] = 0xea, px[3] = 0xff;  // light square
      bool outer = inside_rounded(x, y, 9, 5, 22, 26, 3);
      bool inner = inside_rounded(x, y, 11, 7, 20, 24, 2);
      // The inner shape starts two pixels inside the outer one on each side, which leaves a
      // two-pixel ring; alpha keeps the 0xff set above.
      if (outer && !inner) px[0] = 0x2b, px[1] = 0x2a, px[2] = 0x33;  // tablet outline
    }
  }
  return rgba;
}

std::expected<AppContext, std::string> build_app_context(EmbeddedFileSet frontend) {
  AppContext c;
  auto version = updates::parse_semver("0.1.0-beta.24");
  if (!version) return std::unexpected(version.error());
  c.identity = {"Velmora",     "0.1.0-beta.24",
                *version,      "com.velmora.desktop",
                "velmora-app", "Local-first long document translation desktop app"};

  WindowDeclaration main;
  main.label = "main";
  main.start_page = "index.html";
  main.title = "Velmora";
  main.inner_size = {1280, 780};
  main.min_size = LogicalSize{960, 640};
  WindowDeclaration onboarding;
  onboarding.label = "onboarding";
  onboarding.start_page = "index.html";
  onboarding.title = "欢迎使用 Velmora";
  onboarding.inner_size = {720, 560};
  onboarding.center = true;
  onboarding.resizable = false;
  onboarding.maximizable = false;
  c.windows = {main, onboarding};

  c.security.content_security_policy = std::string(kContentSecurityPolicy);

  c.updater.endpoints = {
      std::string("https://") + VELMORA_UPDATE_HOST +
      "/functions/v1/velmora-update?target={{target}}&arch={{arch}}&current_version={{current_version}}"};
  c.updater.pubkey = VELMORA_UPDATE_PUBKEY;
  json::Value updater;
  json::Value endpoints;
  for (const auto& e : c.updater.endpoints) endpoints.push_back(e);
  updater.set("endpoints", std::move(endpoints));
  updater.set("pubkey", c.updater.pubkey);
  c.plugin_settings.emplace("updater", std::move(updater));

  c.icon_rgba = default_window_icon();
  c.frontend = frontend;
  auto permissions = build_permission_table();
  if (!permissions) return std::unexpected(permissions.error());
  c.permissions = std::move(*permissions);
  return c;
}

}  // namespace velmora::shell
