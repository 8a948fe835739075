/*
 * Pins the values build_app_context puts into the application's context, so that a changed window,
 * identity, policy or icon shows up as a failed test. Each test builds its own context from an
 * empty embedded file set, which is enough for the build to succeed. ASSERT checks guard the
 * result and the sizes before anything is dereferenced or indexed, while EXPECT checks let one run
 * report several differences.
 */
#include "shell/app_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::shell {
namespace {

TEST(AppContext, DeclaresTheTwoHiddenFramelessWindowsWithTheirSizes) {
  auto c = build_app_context(EmbeddedFileSet{});
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->windows.size(), 2u);
  // The order counts: the main window is declared first and the onboarding window second.
  const WindowDeclaration& main = c->windows[0];
  const WindowDeclaration& onboarding = c->windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Velmora");
  EXPECT_EQ(main.inner_size.width, 1280);
  EXPECT_EQ(main.inner_size.height, 780);
  ASSERT_TRUE(main.min_size);
  EXPECT_EQ(main.min_size->width, 960);
  EXPECT_EQ(main.min_size->height, 640);
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable);
  EXPECT_FALSE(main.center);

  EXPECT_EQ(onboarding.label, "onboarding");
  EXPECT_EQ(onboarding.title, "欢迎使用 Velmora");
  EXPECT_EQ(onboarding.inner_size.width, 720);
  EXPECT_EQ(onboarding.inner_size.height, 560);
  EXPECT_FALSE(onboarding.min_size);
  EXPECT_TRUE(onboarding.center);
  EXPECT_FALSE(onboarding.resizable || onboarding.maximizable);
  EXPECT_TRUE(onboarding.minimizable && onboarding.closable);

  for (const auto& w : c->windows) {
    SCOPED_TRACE(w.label);
    EXPECT_EQ(w.start_page, "index.html");
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.transparent);
    EXPECT_TRUE(w.file_drop);
    EXPECT_FALSE(w.max_size);
  }
  // The lookup must return the element inside the context's own list, not a copy, and it matches
  // case: "Main" finds nothing.
  EXPECT_EQ(c->window("main"), &c->windows[0]);
  EXPECT_EQ(c->window("Main"), nullptr);
}

TEST(AppContext, CarriesIdentityPolicyUpdaterAndIcon) {
  auto c = build_app_context(EmbeddedFileSet{});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identity.product_name, "Velmora");
  EXPECT_EQ(c->identity.identifier, "com.velmora.desktop");
  EXPECT_EQ(c->identity.version_text, "0.1.0-beta.24");
  EXPECT_EQ(c->identity.version, *updates::parse_semver("0.1.0-beta.24"));
  // Only the length is pinned, so an edit that keeps 259 bytes passes and any other needs a new
  // number here.
  EXPECT_EQ(c->security.content_security_policy.size(), 259u);
  EXPECT_EQ(c->security.asset_scope, "$APPDATA/jobs/**/*");
  ASSERT_EQ(c->updater.endpoints.size(), 1u);
  const std::string& endpoint = c->updater.endpoints[0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  // The placeholders in double braces must still be in the stored endpoint, unfilled. The host
  // between the two checked ends is left open.
  EXPECT_TRUE(endpoint.ends_with(
      "/functions/v1/velmora-update?target={{target}}&arch={{arch}}&current_version={{current_version}}"))
      << endpoint;
  EXPECT_FALSE(c->updater.dangerous_insecure_transport);
  ASSERT_EQ(c->plugin_settings.size(), 1u);
  EXPECT_TRUE(c->plugin_settings.contains("updater"));
  // 4096 bytes are 32 x 32 pixels of four bytes each, with alpha last.
  ASSERT_EQ(c->icon_rgba.size(), 4096u);
  EXPECT_EQ(c->icon_rgba[3], 0) << "corner pixel is transparent";
  // Row 16, column 2: pixel 16 * 32 + 2 = 514, whose alpha is byte 514 * 4 + 3 = 2059.
  EXPECT_EQ(c->icon_rgba[(16 * 32 + 2) * 4 + 3], 0xff) << "the square is opaque";
}

}  // namespace
}  // namespace velmora::shell
