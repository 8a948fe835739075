#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmora::shell {
namespace {

class PermissionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = build_permission_table();
    ASSERT_TRUE(t) << t.error();
    table = std::move(*t);
  }
  bool admitted(std::string_view key, std::string_view window, bool local = true) {
    return resolve_command_access(table, key, window, window, local).has_value();
  }
  PermissionTable table;
};

const std::set<std::string>& granted_keys() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> k;
    auto add = [&](const std::string& plugin, std::initializer_list<const char*> commands) {
      for (const char* c : commands) k.insert("plugin:" + plugin + "|" + c);
    };
    add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                "supports_multiple_windows", "shell_version", "version"});
    add("dialog", {"message", "open", "save"});
    add("event", {"emit", "emit_to", "listen", "unlisten"});
    add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add("menu", {"append",
                 "create_default",
                 "get",
                 "insert",
                 "is_checked",
                 "is_enabled",
                 "items",
                 "new",
                 "popup",
                 "prepend",
                 "remove",
                 "remove_at",
                 "set_accelerator",
                 "set_as_app_menu",
                 "set_as_help_menu_for_nsapp",
                 "set_as_window_menu",
                 "set_as_windows_menu_for_nsapp",
                 "set_checked",
                 "set_enabled",
                 "set_icon",
                 "set_text",
                 "text"});
    add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
    add("process", {"exit", "restart"});
    add("resources", {"close"});
    add("tray",
        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
         "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
    add("updater", {"check", "download", "download_and_install", "install"});
    add("webview",
        {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    add("window", {"activity_name",
                   "available_monitors",
                   "close",
                   "current_monitor",
                   "cursor_position",
                   "get_all_windows",
                   "inner_position",
                   "inner_size",
                   "internal_toggle_maximize",
                   "is_always_on_top",
                   "is_closable",
                   "is_decorated",
                   "is_enabled",
                   "is_focused",
                   "is_fullscreen",
                   "is_maximizable",
                   "is_maximized",
                   "is_minimizable",
                   "is_minimized",
                   "is_resizable",
                   "is_visible",
                   "minimize",
                   "monitor_from_point",
                   "outer_position",
                   "outer_size",
                   "primary_monitor",
                   "scale_factor",
                   "scene_identifier",
                   "set_theme",
                   "start_dragging",
                   "theme",
                   "title",
                   "toggle_maximize"});
    return k;
  }();
  return keys;
}

TEST_F(PermissionTableTest, AllowsExactlyTheGrantedKeysAndDeniesNothing) {
  std::set<std::string> keys;
  for (const auto& [key, grants] : table.allowed) keys.insert(key);
  EXPECT_EQ(keys, granted_keys());
  EXPECT_EQ(keys.size(), 107u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.own_commands_governed);
}

TEST_F(PermissionTableTest, EveryGrantedKeyIsAdmittedFromEachGrantedWindow) {
  for (const std::string& key : granted_keys()) {
    for (const char* window : {"main", "onboarding", "source-3", "translation-", "source-", "translation-x/y"}) {
      SCOPED_TRACE(key + " from " + window);
      EXPECT_TRUE(admitted(key, window));
    }
  }
}

TEST_F(PermissionTableTest, RefusesOtherWindowsRemotePagesAndUngrantedCommands) {
  for (const char* window : {"Main", "preview", "sources", "main2", "xsource-1", ""}) {
    SCOPED_TRACE(window);
    EXPECT_FALSE(admitted("plugin:window|minimize", window));
  }
  for (const char* key :
       {"plugin:window|set_title", "plugin:window|show", "plugin:window|hide", "plugin:window|set_size",
        "plugin:window|start_resize_dragging", "plugin:webview|create_webview", "plugin:window|minimize2",
        "plugin:Window|minimize", "plugin:window|Minimize"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(admitted(key, "main"));
  }
  EXPECT_FALSE(admitted("plugin:window|minimize", "main", /*local=*/false));
  EXPECT_FALSE(admitted("plugin:process|exit", "onboarding", /*local=*/false));
}

TEST_F(PermissionTableTest, GateSendsOwnCommandsToTheDispatcherAndRefusesWithTheAclText) {
  auto own = authorize_ipc_request(table, {"list_velmora_jobs", "anything", "anything", true});
  EXPECT_EQ(own.verdict, IpcVerdict::Dispatch);
  auto misspelt = authorize_ipc_request(table, {"list_velmora_jobz", "main", "main", true});
  EXPECT_EQ(misspelt.verdict, IpcVerdict::Dispatch) << "the dispatcher answers unknown names";
  auto plugin = authorize_ipc_request(table, {"plugin:window|minimize", "main", "main", true});
  EXPECT_EQ(plugin.verdict, IpcVerdict::PluginAdmitted);
  auto refused = authorize_ipc_request(table, {"plugin:window|set_title", "main", "main", true});
  EXPECT_EQ(refused.verdict, IpcVerdict::Refused);
  EXPECT_EQ(refused.error, "Command plugin:window|set_title not allowed by ACL");
  auto remote = authorize_ipc_request(table, {"list_velmora_jobs", "main", "main", false});
  EXPECT_EQ(remote.verdict, IpcVerdict::Refused);
  EXPECT_EQ(remote.error, "Command list_velmora_jobs not allowed by ACL");
}

TEST(GlobPattern, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"source-*", "source-", true},
      {"source-*", "source-a/b", true},
      {"source-*", "Source-1", false},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->matches(c.text), c.match);
  }
}

}  // namespace
}  // namespace velmora::shell
