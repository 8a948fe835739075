// gtk_plugins.cpp: the shell's plug-in commands the front end uses, and the file dialogs.
// Everything here runs on the GTK main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "commands/process_log.h"
#include "shell/gtk_shell.h"
#include "shell/updater.h"

namespace velmora::shell {
namespace {

const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

GtkWidget* visible_parent() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* parent = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && gtk_window_is_active(GTK_WINDOW(l->data)))
      parent = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return parent;
}

}  // namespace

void GtkShell::show(commands::DialogRequest request, commands::DialogDone done) {
  auto open = [this, request = std::move(request), done = std::move(done)]() mutable {
    GtkFileChooserAction action = request.kind == commands::DialogKind::SaveFile ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.kind == commands::DialogKind::OpenFolder
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = request.kind == commands::DialogKind::SaveFile ? "_Save" : "_Open";
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(request.title.c_str(), GTK_WINDOW(visible_parent()), action, "_Cancel",
                                    GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && request.kind == commands::DialogKind::OpenFile);
    for (const commands::DialogFilter& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (request.kind == commands::DialogKind::SaveFile) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (request.file_name) gtk_file_chooser_set_current_name(chooser, request.file_name->c_str());
    }
    auto* heap = new commands::DialogDone(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* done = static_cast<commands::DialogDone*>(data);
                       std::optional<std::vector<std::string>> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         paths.emplace();
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* l = files; l != nullptr; l = l->next) {
                           // Display form: names that are not valid text are replaced, not dropped.
                           gchar* shown = g_filename_display_name(static_cast<const gchar*>(l->data));
                           paths->emplace_back(shown);
                           g_free(shown);
                         }
                         g_slist_free_full(files, g_free);
                       }
                       (*done)(std::move(paths));
                       delete done;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     heap);
    gtk_widget_show(dialog);
    (void)this;
  };
  auto* heap = new std::function<void()>(std::move(open));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::run_plugin_command(Window& window, const std::string& command, const json::Value& args,
                                  std::function<void(commands::CommandResult)> reply) {
  GtkWindow* win = GTK_WINDOW(window.window);
  const WindowDeclaration* declaration = context_->window(window.label);
  auto ok = [&](json::Value v = json::Value(nullptr)) {
    reply(commands::Answer::raw_json(json::to_string(v, json::Style::Compact)));
  };

  if (command == "plugin:event|listen") return ok(json::Value(next_listener_id_.fetch_add(1)));
  if (command == "plugin:event|unlisten") return ok();
  if (command == "plugin:window|minimize") {
    gtk_window_iconify(win);
    return ok();
  }
  if (command == "plugin:window|toggle_maximize" || command == "plugin:window|internal_toggle_maximize") {
    if (declaration == nullptr || declaration->maximizable) {
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
    }
    return ok();
  }
  if (command == "plugin:window|is_maximized") return ok(json::Value(gtk_window_is_maximized(win) != FALSE));
  if (command == "plugin:window|is_visible") return ok(json::Value(gtk_widget_get_visible(window.window) != FALSE));
  if (command == "plugin:window|title")
    return ok(json::Value(std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : "")));
  if (command == "plugin:window|start_dragging") {
    gtk_window_begin_move_drag(win, static_cast<gint>(window.button), static_cast<gint>(window.root_x),
                               static_cast<gint>(window.root_y), window.time);
    return ok();
  }
  if (command == "plugin:window|set_title") {
    if (auto title = string_member(args, "title")) gtk_window_set_title(win, title->c_str());
    return ok();
  }
  if (command == "plugin:window|set_theme") {
    // No theme means the system's.
    auto theme = string_member(args, "theme");
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme && *theme == "dark", nullptr);
    return ok();
  }
  if (command == "plugin:window|close") {
    close_requested(window);
    return ok();
  }
  if (command == "plugin:process|exit") {
    const json::Value* code = member(args, "code");
    int value = 0;
    if (code && code->is_number()) {
      const auto& n = code->as_number();
      value = n.kind == json::Number::Kind::NegInt ? static_cast<int>(n.i) : static_cast<int>(n.u);
    }
    ok();
    request_exit(value);
    return;
  }
  if (command == "plugin:process|restart") {
    ok();
    restart();
    return;
  }
  if (command == "plugin:app|version") return ok(json::Value(context_->identity.version_text));
  if (command == "plugin:app|name") return ok(json::Value(context_->identity.product_name));
  if (command == "plugin:app|identifier") return ok(json::Value(context_->identity.identifier));
  if (command == "plugin:dialog|open" || command == "plugin:dialog|save") {
    const json::Value* options = member(args, "options");
    json::Value empty(json::Object{});
    const json::Value& o = options ? *options : empty;
    commands::DialogRequest request;
    bool directory = member(o, "directory") && member(o, "directory")->is_bool() && member(o, "directory")->as_bool();
    bool multiple = member(o, "multiple") && member(o, "multiple")->is_bool() && member(o, "multiple")->as_bool();
    request.kind = command == "plugin:dialog|save" ? commands::DialogKind::SaveFile
                   : directory                     ? commands::DialogKind::OpenFolder
                                                   : commands::DialogKind::OpenFile;
    request.title = string_member(o, "title").value_or("");
    request.multiple = multiple;
    if (const json::Value* filters = member(o, "filters"); filters && filters->is_array()) {
      for (const json::Value& f : filters->as_array()) {
        commands::DialogFilter filter{string_member(f, "name").value_or(""), {}};
        if (const json::Value* exts = member(f, "extensions"); exts && exts->is_array()) {
          for (const json::Value& e : exts->as_array()) {
            if (e.is_string()) filter.extensions.push_back(e.as_string());
          }
        }
        request.filters.push_back(std::move(filter));
      }
    }
    request.file_name = string_member(o, "defaultPath");
    // The installed service, so automation runs answer these pickers from their script too.
    commands::DialogService* service = commands::dialog_service();
    if (service == nullptr) service = this;
    service->show(std::move(request), [reply, multiple](std::optional<std::vector<std::string>> paths) {
      json::Value answer(nullptr);
      if (paths && !paths->empty()) {
        if (multiple) {
          answer = json::Value(json::Array{});
          for (auto& p : *paths) answer.push_back(p);
        } else {
          answer = json::Value(paths->front());
        }
      }
      reply(commands::Answer::raw_json(json::to_string(answer, json::Style::Compact)));
    });
    return;
  }
  if (command == "plugin:updater|check" || command == "plugin:updater|download_and_install" ||
      command == "plugin:updater|download" || command == "plugin:updater|install") {
    if (!updater_) updater_ = std::make_shared<Updater>(context_->updater, context_->identity);
    auto updater = updater_;
    std::string name = command;
    json::Value a = args;
    // Network and disk work stays off the main thread.
    runtime_.spawn([this, updater, name, a, reply]() mutable {
      commands::CommandResult result = name == "plugin:updater|check" ? updater->check(a) : updater->install(a, *this);
      // An installed update takes effect with the restart the front end asks for.
      reply(std::move(result));
    });
    return;
  }
  reply(std::unexpected(commands::command_not_found(command)));
}

}  // namespace velmora::shell
