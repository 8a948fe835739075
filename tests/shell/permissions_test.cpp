// What a page may call, asked of the gate the shell runs for every IPC request, over the
// permissions the app context builds at start-up: by window label, by origin, and for every
// command of the shell's plug-in catalogue.
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/app_context.h"

namespace velmora::shell {
namespace {

// The key a page sends for a catalogue command: "core:window" gives "plugin:window|<command>".
std::string key_of(std::string_view entry, std::string_view command) {
  // 5 is the length of "core:". An entry without that prefix, such as "dialog", keeps its whole
  // name.
  if (entry.starts_with("core:")) entry.remove_prefix(5);
  return "plugin:" + std::string(entry) + "|" + std::string(command);
}

// Builds the app context once and shares it among the tests, which only put questions to its
// permissions. ask gives the raw answer of the gate, refused checks for a complete refusal, and
// catalogue_keys lists what there is to ask about.
class PagePermissions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An empty file set is enough, since these tests ask about commands and request no page.
    auto built = build_app_context(EmbeddedFileSet{});
    ASSERT_TRUE(built) << built.error();
    context_ = std::move(*built);
  }

  static IpcAuthorization ask(std::string_view command, std::string_view window, bool local = true) {
    // The window label fills both the second and the third field of the request, so the tests do
    // not tell the two apart.
    return authorize_ipc_request(context_->permissions, {command, window, window, local});
  }

  // Every plug-in command of the shell, by plug-in ("window", "dialog").
  static std::map<std::string, std::vector<std::string>> catalogue_keys() {
    // The groups carry the plug-in name without "core:", the form granted_from_main uses too,
    // while the values are complete request keys.
    std::map<std::string, std::vector<std::string>> keys;
    for (const PluginEntry& entry : plugin_catalogue()) {
      std::string_view plugin = entry.key;
      if (plugin.starts_with("core:")) plugin.remove_prefix(5);
      for (const std::string& command : entry.commands) keys[std::string(plugin)].push_back(key_of(entry.key, command));
    }
    return keys;
  }

  // A refusal the way the page sees it.
  static ::testing::AssertionResult refused(std::string_view command, std::string_view window, bool local = true) {
    // Both the verdict and the exact message must fit, so a plug-in command that is passed on to
    // the dispatcher does not count as refused.
    const IpcAuthorization answer = ask(command, window, local);
    const std::string text = "Command " + std::string(command) + " not allowed by ACL";
    if (answer.verdict == IpcVerdict::Refused && answer.error == text) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << command << " from " << window << (local ? "" : " (remote)")
                                         << " was not refused with \"" << text << "\" but got \"" << answer.error
                                         << "\"";
  }

  // Stays empty until SetUpTestSuite has built the context, and lives as long as the test program
  // because it is static.
  static inline std::optional<AppContext> context_;
};

// What the main window may call, by plug-in.
std::set<std::string> granted_from_main() {
  // Written out by hand and not derived from the catalogue, so a permission added or lost
  // elsewhere makes a test fail. The space at the end of each continued line is needed: adjoining
  // literals are joined as they stand, and "remove_at" and "set_accelerator" would otherwise
  // become one name.
  const std::map<std::string, std::string> granted{
      {"app",
       "bundle_type identifier name register_listener remove_listener supports_multiple_windows "
       "shell_version version"},
      {"webview", "create_webview_window get_all_webviews internal_toggle_devtools webview_position webview_size"},
      {"window",
       "activity_name available_monitors close current_monitor cursor_position get_all_windows inner_position "
       "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused "
       "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible minimize "
       "monitor_from_point outer_position outer_size primary_monitor scale_factor scene_identifier set_theme "
       "start_dragging theme title toggle_maximize"},
      {"dialog", "message open save"},
      {"event", "emit emit_to listen unlisten"},
      {"image", "from_bytes from_path new rgba size"},
      {"menu",
       "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
       "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
       "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
      {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
      {"process", "exit restart"},
      {"resources", "close"},
      {"tray",
       "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
       "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
      {"updater", "check download download_and_install install"},
  };
  std::set<std::string> keys;
  for (const auto& [plugin, commands] : granted) {
    std::istringstream names(commands);
    for (std::string name; names >> name;) keys.insert("plugin:" + plugin + "|" + name);
  }
  return keys;
}

// PluginAdmitted is demanded by name, because a key mistaken for one of the application's own
// commands would give Dispatch, which is no refusal either.
TEST_F(PagePermissions, TheFrontEndsOwnPluginCallsPassFromBothWindows) {
  for (const char* key :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|minimize", "plugin:window|toggle_maximize",
        "plugin:window|start_dragging", "plugin:window|set_theme", "plugin:window|is_maximized", "plugin:process|exit",
        "plugin:process|restart", "plugin:app|version", "plugin:updater|check", "plugin:updater|download_and_install",
        "plugin:dialog|open"}) {
    for (const char* window : {"main", "onboarding"}) {
      SCOPED_TRACE(std::string(key) + " from " + window);
      EXPECT_EQ(ask(key, window).verdict, IpcVerdict::PluginAdmitted);
    }
  }
  // The preview pages' title and the resize handles are asked for and refused.
  EXPECT_TRUE(refused("plugin:window|set_title", "main"));
  EXPECT_TRUE(refused("plugin:window|start_resize_dragging", "main"));
}

TEST_F(PagePermissions, MainMayCallExactlyTheGrantedCommandsOfTheCatalogue) {
  const std::set<std::string> granted = granted_from_main();
  std::set<std::string> admitted;
  // Counts the refused commands by plug-in. A plug-in whose commands all pass gets no entry, so
  // the size of the map tells how many plug-ins hold something back.
  std::map<std::string, int> refusals;
  for (const auto& [plugin, keys] : catalogue_keys()) {
    for (const std::string& key : keys) {
      if (ask(key, "main").verdict == IpcVerdict::PluginAdmitted) {
        admitted.insert(key);
      } else {
        EXPECT_TRUE(refused(key, "main"));
        ++refusals[plugin];
      }
    }
  }
  // Comparing whole sets works both ways: it catches a command admitted without being listed and a
  // listed one that is refused or absent from the catalogue.
  EXPECT_EQ(admitted, granted);
  // The lists above add up to this: 8 + 5 + 33 + 3 + 4 + 5 + 22 + 8 + 2 + 1 + 12 + 4 = 107. A
  // change to the lists has to change the number too.
  EXPECT_EQ(admitted.size(), 107u);
  // Only these plug-ins keep commands back; the window commands the catalogue leaves out have
  // no key and are refused all the same.
  EXPECT_EQ(refusals.size(), 3u);
  // operator[] adds a missing plug-in with a count of 0, so these lookups must come after the
  // check of the map's size.
  EXPECT_EQ(refusals["app"], 7);
  EXPECT_EQ(refusals["webview"], 13);
  EXPECT_GT(refusals["window"], 0);
  for (const char* command : {"create_webview", "webview_close", "set_webview_size"}) {
    EXPECT_TRUE(refused(key_of("core:webview", command), "main"));
  }
  for (const char* command : {"set_title", "set_size", "show", "hide", "maximize", "unmaximize", "unminimize",
                              "start_resize_dragging", "create", "destroy"}) {
    EXPECT_TRUE(refused(key_of("core:window", command), "main"));
  }
}

// A window opened later under a matching label gets what main gets from its first request; any
// other label gets no plug-in command at all.
TEST_F(PagePermissions, WindowsMatchingAPatternMayCallWhatMainMayAndOtherWindowsNothing) {
  for (const auto& [plugin, keys] : catalogue_keys()) {
    for (const std::string& key : keys) {
      // The answer for main serves as the yardstick, so commands main is refused must be refused
      // in the matching windows as well.
      const IpcVerdict from_main = ask(key, "main").verdict;
      // What follows the dash may be empty, as in "source-", and may contain a slash, as in
      // "source-a/b".
      for (const char* window :
           {"onboarding", "source-3", "source-", "source-a/b", "translation-", "translation-x/y"}) {
        SCOPED_TRACE(key + " from " + window);
        EXPECT_EQ(ask(key, window).verdict, from_main);
      }
      // These labels miss narrowly: other case, no dash, extra characters before or after, a
      // trailing space, or no text at all.
      for (const char* window : {"Main", "preview", "sources", "main2", "xsource-1", "onboarding ", ""}) {
        EXPECT_TRUE(refused(key, window));
      }
    }
  }
}

// The origin outweighs the label. Even an application command, which the next test shows passing
// from any local window, is refused for a remote page.
TEST_F(PagePermissions, ARemotePageMayCallNothingEvenInMain) {
  for (const auto& [plugin, keys] : catalogue_keys()) {
    for (const std::string& key : keys) {
      EXPECT_TRUE(refused(key, "main", /*local=*/false));
      EXPECT_TRUE(refused(key, "onboarding", /*local=*/false));
    }
  }
  EXPECT_TRUE(refused("list_velmora_jobs", "main", /*local=*/false));
}

TEST_F(PagePermissions, OwnCommandsFromLocalPagesGoToTheDispatcherFromAnyWindow) {
  for (const char* window : {"main", "onboarding", "preview", "anything", ""}) {
    SCOPED_TRACE(window);
    const IpcAuthorization own = ask("list_velmora_jobs", window);
    EXPECT_EQ(own.verdict, IpcVerdict::Dispatch);
    EXPECT_EQ(own.error, "");
    // The gate does not know the names of the application's commands, so Dispatch does not mean
    // that a command exists.
    EXPECT_EQ(ask("list_velmora_jobz", window).verdict, IpcVerdict::Dispatch) << "the dispatcher answers unknown names";
  }
}

TEST_F(PagePermissions, KeysMatchAsWholeCaseSensitiveTexts) {
  // Each key starts with "plugin:", so even an empty command name or a bare prefix is refused here
  // and does not go to the dispatcher. The "core:" prefix of the catalogue is not part of a
  // request key either.
  for (const char* key : {"plugin:window|minimize2", "plugin:Window|minimize", "plugin:window|Minimize",
                          "plugin:window|minimize ", "plugin:core:window|minimize", "plugin:window|", "plugin:"}) {
    EXPECT_TRUE(refused(key, "main"));
  }
}

// A star stands for any run of characters, even none, and a question mark for exactly one. For
// "a*b*c" and "axxbyyc" the stars take "xx" and "yy"; without the final c the text ends before the
// pattern does.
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
