/*
 * Decides whether a page may run a command. The catalogue lists each plug-in's commands and
 * default permissions; build_permission_table() expands a fixed list of references through it into
 * command keys, each with grants naming the windows. While own_commands_governed is false,
 * authorize_ipc_request() lets the program's own commands from local pages through; it sends other
 * requests to resolve_command_access(), where a matching denial beats a matching grant and a
 * command without an entry is refused. The catalogue is a function-local static, so pointers to
 * its entries stay valid while the program runs.
 */
#include "shell/permissions.h"

#include <algorithm>

namespace velmora::shell {
namespace {

// Walks text and pattern together and, on a mismatch, returns to the last star and lets it take
// one more character. "source-*" against "source-12": the star is met at index 7 having taken
// nothing, then takes "1" and "2", and the text ends with the pattern used up.
bool glob_match(std::string_view p, std::string_view t) {
  // Iterative matcher with one backtrack point: linear enough for labels.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // What remains of the pattern must be stars only: "main" does not match "mai", because "n" is
  // left over.
  return pi == p.size();
}

// Turns command names into permission ids: "set_theme" becomes "allow-set-theme". commands_of()
// finds the command again by comparing dashed names, so both must replace the same characters.
std::vector<std::string> all_allowed(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    std::string id = "allow-" + c;
    std::replace(id.begin(), id.end(), '_', '-');
    out.push_back(id);
  }
  return out;
}

PluginEntry entry(std::string key, std::vector<std::string> commands, std::vector<std::string> allowed) {
  return {std::move(key), std::move(commands), all_allowed(allowed)};
}

// A plug-in whose default set allows every command it has.
PluginEntry all_by_default(std::string key, const std::vector<std::string>& commands) {
  return entry(std::move(key), commands, commands);
}

// A plug-in whose default set allows `defaults`; `others` need a permission of their own.
PluginEntry defaults_and_others(std::string key, const std::vector<std::string>& defaults,
                                const std::vector<std::string>& others) {
  // The full list keeps the others too, so commands_of() can find them for a single reference such
  // as "allow-close"; only `defaults` become the default set.
  std::vector<std::string> commands = defaults;
  commands.insert(commands.end(), others.begin(), others.end());
  return entry(std::move(key), std::move(commands), defaults);
}

// The second list gets no grant from "core:default", and no single reference names it, so
// "plugin:app|app_show" is refused.
PluginEntry app_entry() {
  return defaults_and_others("core:app",
                             {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
                              "remove_listener", "supports_multiple_windows"},
                             {"app_show", "app_hide", "fetch_data_store_identifiers", "remove_data_store",
                              "default_window_icon", "set_app_theme", "set_dock_visibility"});
}

// Everything here is granted through "core:menu:default" in the core entry, so a command added to
// this list is at once open to the capability's windows.
PluginEntry menu_entry() {
  return all_by_default("core:menu", {"append",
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
}

// Granted as a whole through "core:tray:default", so a new name here widens what the pages may
// call.
PluginEntry tray_entry() {
  return all_by_default("core:tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
}

// Of the second list only create_webview_window is granted, by its own reference in
// build_permission_table(); the rest have no key in the table and are refused.
PluginEntry webview_entry() {
  return defaults_and_others(
      "core:webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
      {"create_webview", "create_webview_window", "webview_close", "set_webview_size", "set_webview_position",
       "set_webview_focus", "set_webview_zoom", "webview_hide", "webview_show", "reparent", "clear_all_browsing_data",
       "set_webview_background_color", "set_webview_auto_resize", "print"});
}

// From the second list build_permission_table() grants minimize, toggle_maximize, close,
// start_dragging and set_theme one by one. The others, such as "destroy", are known to the
// catalogue but refused until a reference is added.
PluginEntry window_entry() {
  return defaults_and_others("core:window", {"get_all_windows",    "scale_factor",
                                             "inner_position",     "outer_position",
                                             "inner_size",         "outer_size",
                                             "is_fullscreen",      "is_minimized",
                                             "is_maximized",       "is_focused",
                                             "is_decorated",       "is_resizable",
                                             "is_maximizable",     "is_minimizable",
                                             "is_closable",        "is_visible",
                                             "is_enabled",         "title",
                                             "current_monitor",    "primary_monitor",
                                             "monitor_from_point", "available_monitors",
                                             "cursor_position",    "theme",
                                             "is_always_on_top",   "activity_name",
                                             "scene_identifier",   "internal_toggle_maximize"},
                             {"minimize",
                              "toggle_maximize",
                              "close",
                              "start_dragging",
                              "set_theme",
                              "set_title",
                              "set_size",
                              "show",
                              "hide",
                              "maximize",
                              "unmaximize",
                              "unminimize",
                              "start_resize_dragging",
                              "create",
                              "destroy",
                              "center",
                              "set_position",
                              "set_focus",
                              "set_resizable",
                              "set_decorations",
                              "set_always_on_top",
                              "set_fullscreen",
                              "set_min_size",
                              "set_max_size",
                              "set_icon",
                              "set_cursor_icon",
                              "set_cursor_position",
                              "set_ignore_cursor_events"});
}

// The core entry has no commands: its default set is the core plug-ins' default sets.
std::vector<PluginEntry> make_catalogue() {
  // A core plug-in joins the default only if its name stands in the first entry's list and an
  // entry with that key exists; a name without an entry is skipped silently. Keys must be unique,
  // since find_entry() returns the first match.
  return {
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
      app_entry(),
      all_by_default("core:event", {"listen", "unlisten", "emit", "emit_to"}),
      all_by_default("core:image", {"new", "from_bytes", "from_path", "rgba", "size"}),
      menu_entry(),
      all_by_default("core:path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                                   "resolve_directory"}),
      all_by_default("core:resources", {"close"}),
      tray_entry(),
      webview_entry(),
      window_entry(),
      // "ask" and "confirm" are the message dialog's other names.
      {"dialog",
       {"message", "open", "save"},
       {"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}},
      all_by_default("process", {"exit", "restart"}),
      all_by_default("updater", {"check", "download", "install", "download_and_install"}),
  };
}

// Null when no entry has the key; otherwise a pointer into the static catalogue.
const PluginEntry* find_entry(std::string_view key) {
  for (const auto& e : plugin_catalogue()) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

// The commands a permission of `entry` allows ("allow-x") or denies ("deny-x").
std::vector<std::string> commands_of(const PluginEntry& entry, std::string_view permission, std::string_view prefix) {
  // A permission of the other kind yields nothing, which lets apply() try both prefixes on each
  // id.
  if (!permission.starts_with(prefix)) return {};
  std::string name(permission.substr(prefix.size()));
  // These two have no command of their own, so "allow-ask", "allow-confirm" and "allow-message"
  // each put a grant under "plugin:dialog|message".
  if (entry.key == "dialog" && (name == "ask" || name == "confirm")) return {"message"};
  for (const auto& c : entry.commands) {
    std::string dashed = c;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    // Gives back the name with underscores, as the table keys need it: "allow-start-dragging"
    // finds "start_dragging". An unknown name ends in the empty list, so a misspelt permission
    // grants nothing and raises no error.
    if (dashed == name) return {c};
  }
  return {};
}

// The entry "core:window" with "close" gives "plugin:window|close", and "dialog" with "open" gives
// "plugin:dialog|open". Requests are looked up by this exact text, so the form must match what the
// pages send.
std::string command_key(const PluginEntry& entry, std::string_view command) {
  std::string_view plugin = entry.key;
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view source) {
  GlobPattern p;
  p.source_ = std::string(source);
  return p;
}

bool GlobPattern::matches(std::string_view text) const { return glob_match(source_, text); }

const std::vector<PluginEntry>& plugin_catalogue() {
  static const std::vector<PluginEntry> catalogue = make_catalogue();
  return catalogue;
}

std::expected<PermissionTable, std::string> build_permission_table() {
  // One grant is copied under each allowed command. Its context stays Local and its `webviews`
  // stays empty, so it admits by window label and from local pages only.
  CommandGrant grant;
  for (const char* w : {"main", "onboarding", "source-*", "translation-*"}) {
    auto p = GlobPattern::compile(w);
    if (!p) return std::unexpected(p.error());
    grant.windows.push_back(*p);
  }
  // The capability's references: default sets and six single permissions.
  const std::vector<std::pair<std::string, std::string>> references{
      {"core", "default"},
      {"dialog", "default"},
      {"process", "default"},
      {"updater", "default"},
      {"core:window", "allow-minimize"},
      {"core:window", "allow-toggle-maximize"},
      {"core:window", "allow-close"},
      {"core:window", "allow-start-dragging"},
      {"core:window", "allow-set-theme"},
      {"core:webview", "allow-create-webview-window"},
  };
  PermissionTable table;
  // An id can start with only one of the prefixes, so at least one of the loops does nothing.
  // Neither the references nor the default sets hold a "deny-" id, so `denied` stays empty in this
  // table.
  auto apply = [&](const PluginEntry& e, std::string_view permission) {
    for (const auto& c : commands_of(e, permission, "allow-")) table.allowed[command_key(e, c)].push_back(grant);
    for (const auto& c : commands_of(e, permission, "deny-")) table.denied[command_key(e, c)].push_back(grant);
  };
  for (const auto& [entry_key, permission] : references) {
    const PluginEntry* e = find_entry(entry_key);
    if (e == nullptr) continue;
    if (permission != "default") {
      apply(*e, permission);
      continue;
    }
    for (const std::string& member : e->default_set) {
      if (e->key == "core") {
        // "core:path:default" names another entry's default set.
        std::string_view m = member;
        // Cuts at the last colon: "core:path:default" becomes "core:path", the key of the inner
        // entry. The expansion goes one level deep, so an inner set must list permission ids, not
        // further defaults.
        const PluginEntry* inner = find_entry(m.substr(0, m.rfind(':')));
        if (inner == nullptr) continue;
        for (const std::string& p : inner->default_set) apply(*inner, p);
      } else {
        apply(*e, member);
      }
    }
  }
  return table;
}

// The returned pointers lead into `table`, which must outlive them and stay unchanged. A result
// that is present holds at least one grant.
std::optional<std::vector<const CommandGrant*>> resolve_command_access(const PermissionTable& table,
                                                                       std::string_view command_key,
                                                                       std::string_view window_label,
                                                                       std::string_view webview_label,
                                                                       bool local_origin) {
  auto matching = [&](const std::vector<CommandGrant>& grants) {
    std::vector<const CommandGrant*> kept;
    for (const CommandGrant& g : grants) {
      bool context_ok = g.context == GrantContext::Local ? local_origin : !local_origin;
      if (!context_ok) continue;
      // Either label is enough. A grant with both lists empty matches nobody, as any_of over an
      // empty range is false.
      bool label_ok = std::any_of(g.webviews.begin(), g.webviews.end(),
                                  [&](const GlobPattern& p) { return p.matches(webview_label); }) ||
                      std::any_of(g.windows.begin(), g.windows.end(),
                                  [&](const GlobPattern& p) { return p.matches(window_label); });
      if (label_ok) kept.push_back(&g);
    }
    return kept;
  };
  // Denials come first and win, but only when one fits this origin and label; a denial for another
  // window leaves the request to the grants.
  if (auto d = table.denied.find(command_key); d != table.denied.end() && !matching(d->second).empty())
    return std::nullopt;
  auto a = table.allowed.find(command_key);
  if (a == table.allowed.end()) return std::nullopt;
  auto kept = matching(a->second);
  if (kept.empty()) return std::nullopt;
  return kept;
}

IpcAuthorization authorize_ipc_request(const PermissionTable& table, const IpcRequestInfo& request) {
  bool plugin = request.command.starts_with("plugin:");
  // Own commands from local pages skip the table. From other pages they are looked up as they are,
  // and build_permission_table() makes only "plugin:" keys, so they are refused.
  if (!plugin && !table.own_commands_governed && request.local_origin) return {IpcVerdict::Dispatch, ""};
  // For example, "plugin:window|close" from a local page in window "translation-3" is admitted
  // through "translation-*"; from a window and webview labelled "other" it is refused.
  if (resolve_command_access(table, request.command, request.window_label, request.webview_label,
                             request.local_origin)) {
    return {plugin ? IpcVerdict::PluginAdmitted : IpcVerdict::Dispatch, ""};
  }
  return {IpcVerdict::Refused, "Command " + std::string(request.command) + " not allowed by ACL"};
}

}  // namespace velmora::shell
