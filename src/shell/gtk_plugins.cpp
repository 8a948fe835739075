// gtk_plugins.cpp: the shell's plug-in commands the front end uses, and the file dialogs.
// Everything here runs on the GTK main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "commands/process_log.h"
#include "shell/dialog_labels.h"
#include "shell/gtk_shell.h"
#include "shell/main_thread.h"
#include "updates/updater.h"

namespace velmora::shell {
namespace {

// Null for a non-object as well as for a missing key, so the readers below accept arguments of a
// wrong shape and fall back to their defaults.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// None when the key is missing or holds something other than a string; numbers are not turned into
// text.
std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// True only for a JSON true: a missing key, the number 1 and the text "true" all read as false.
bool bool_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->is_bool() && m->as_bool();
}

// The picker the options of "plugin:dialog|open" or "plugin:dialog|save" ask for.
commands::DialogRequest dialog_request(const json::Value& options, bool save) {
  commands::DialogRequest request;
  // The save flag wins over "directory": a save command that also carries "directory": true still
  // gives SaveFile.
  request.kind = save                                ? commands::DialogKind::SaveFile
                 : bool_member(options, "directory") ? commands::DialogKind::OpenFolder
                                                     : commands::DialogKind::OpenFile;
  request.title = string_member(options, "title").value_or("");
  request.multiple = bool_member(options, "multiple");
  if (const json::Value* filters = member(options, "filters"); filters && filters->is_array()) {
    for (const json::Value& f : filters->as_array()) {
      // A filter without a name keeps an empty one, and extensions that are not strings are
      // skipped without giving up the rest of the list.
      commands::DialogFilter filter{string_member(f, "name").value_or(""), {}};
      if (const json::Value* exts = member(f, "extensions"); exts && exts->is_array()) {
        for (const json::Value& e : exts->as_array()) {
          if (e.is_string()) filter.extensions.push_back(e.as_string());
        }
      }
      request.filters.push_back(std::move(filter));
    }
  }
  // Stays empty when absent; show() uses it only for a save picker, as the name first filled in.
  request.file_name = string_member(options, "defaultPath");
  return request;
}

// The visible toplevel that has the focus, or null when none of ours is active, in which case the
// dialog opens without a parent.
GtkWidget* visible_parent() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* parent = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && gtk_window_is_active(GTK_WINDOW(l->data)))
      parent = GTK_WIDGET(l->data);
  }
  // Frees the list cells only; the windows belong to GTK.
  g_list_free(all);
  return parent;
}

}  // namespace

// Opens the picker from a task posted to the main thread and does not wait for the user: the
// outcome goes to `done`. The request and callback are moved into the task because the caller's
// copies may be gone by the time it runs.
void GtkShell::show(commands::DialogRequest request, commands::DialogDone done) {
  auto open = [this, request = std::move(request), done = std::move(done)]() mutable {
    GtkFileChooserAction action = request.kind == commands::DialogKind::SaveFile ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.kind == commands::DialogKind::OpenFolder
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    const DialogButtons buttons = dialog_buttons(request.kind);
    // GTK takes null-terminated text, so the labels are held in strings that outlive the call
    // creating the dialog.
    const std::string cancel(buttons.cancel), accept(buttons.accept);
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(request.title.c_str(), GTK_WINDOW(visible_parent()), action, cancel.c_str(),
                                    GTK_RESPONSE_CANCEL, accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Multiple choice applies to open-file pickers alone, since GTK does not allow it for saving.
    // A folder request with "multiple" therefore picks one folder, which file_dialog still answers
    // as an array of one.
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && request.kind == commands::DialogKind::OpenFile);
    // Extensions come without a dot: "pdf" becomes the pattern "*.pdf", while "*" stays as it is
    // and matches every name.
    for (const commands::DialogFilter& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
      // The chooser takes over the new filter's floating reference, so there is nothing to release
      // here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (request.kind == commands::DialogKind::SaveFile) {
      // GTK 3 leaves this off by default, and an existing file would then be chosen without a
      // question.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (request.file_name) gtk_file_chooser_set_current_name(chooser, request.file_name->c_str());
    }
    // The signal handler is a plain function pointer and cannot capture, so the callback travels
    // as the signal's data. The handler deletes it after calling it, then destroys the dialog, so
    // one response ends both.
    auto* heap = new commands::DialogDone(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* done = static_cast<commands::DialogDone*>(data);
                       // Remains none for every response but accept, so Cancel and closing the
                       // dialog look the same to the callback.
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
                         // The list and each name in it belong to the caller, so both are freed.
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
  post(std::move(open));
}

// The plug-in commands the shell answers, one row each, as the core's commands are rows. The
// permission gate has admitted the command before its row runs.
struct PluginCommands {
  // One plug-in command on its way: the shell, the window it came from, its arguments and its
  // reply, which may be called later, on any thread.
  struct Call {
    // These members refer to run_plugin_command's arguments and do not outlive the row's run. A
    // row that answers later has to copy what it needs, as file_dialog does with `reply` and
    // run_updater with the name, arguments and reply.
    GtkShell& shell;
    GtkShell::Window& window;
    std::string_view command;
    const json::Value& args;
    std::function<void(commands::CommandResult)> reply;

    GtkWindow* gtk_window() const { return GTK_WINDOW(window.window); }
    // Answers `value` as JSON (null when none is given).
    void answer(const json::Value& value = json::Value(nullptr)) const {
      reply(commands::Answer::raw_json(json::to_string(value, json::Style::Compact)));
    }
  };

  // Each row must see to it that `reply` is called once, even when there is nothing to do, since
  // the page's request stays open until then.
  struct Row {
    std::string_view command;
    void (*run)(Call& call);
  };

  // Hands out a fresh number and records nothing: events reach the pages as scripts the shell runs
  // in each view, whatever ids were given. That is why unlisten has nothing to undo.
  static void listen(Call& call) { call.answer(json::Value(call.shell.next_listener_id_.fetch_add(1))); }
  static void unlisten(Call& call) { call.answer(); }

  static void minimize(Call& call) {
    gtk_window_iconify(call.gtk_window());
    call.answer();
  }

  static void toggle_maximize(Call& call) {
    const WindowDeclaration* declaration = call.shell.context_->window(call.window.label);
    // A window declared as not maximizable is left as it is, yet the command still answers null
    // like a successful one.
    if (declaration == nullptr || declaration->maximizable) {
      if (gtk_window_is_maximized(call.gtk_window())) {
        gtk_window_unmaximize(call.gtk_window());
      } else {
        gtk_window_maximize(call.gtk_window());
      }
    }
    call.answer();
  }

  static void is_maximized(Call& call) {
    // gboolean is an int; the comparison makes the answer a JSON true or false rather than a
    // number.
    call.answer(json::Value(gtk_window_is_maximized(call.gtk_window()) != FALSE));
  }
  static void is_visible(Call& call) { call.answer(json::Value(gtk_widget_get_visible(call.window.window) != FALSE)); }
  static void window_title(Call& call) {
    // GTK returns null for a window without a title, and a std::string must not be built from
    // null.
    const char* title = gtk_window_get_title(call.gtk_window());
    call.answer(json::Value(std::string(title ? title : "")));
  }

  static void start_dragging(Call& call) {
    // The window manager needs the button, screen position and time of the press that began the
    // drag. ShellCallbacks::button_press stored them, as the command itself arrives later and
    // carries none.
    const GtkShell::Window& w = call.window;
    gtk_window_begin_move_drag(call.gtk_window(), static_cast<gint>(w.button), static_cast<gint>(w.root_x),
                               static_cast<gint>(w.root_y), w.time);
    call.answer();
  }

  static void set_title(Call& call) {
    if (auto title = string_member(call.args, "title")) gtk_window_set_title(call.gtk_window(), title->c_str());
    call.answer();
  }

  static void set_theme(Call& call) {
    // No theme means the system's.
    auto theme = string_member(call.args, "theme");
    // The setting is one for the whole process, so every window follows it, not just the caller's.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme && *theme == "dark", nullptr);
    call.answer();
  }

  static void close_window(Call& call) {
    // The same route as the window's own close button: the window hooks run first, and the window
    // is hidden unless one of them prevents it.
    call.shell.close_requested(call.window);
    call.answer();
  }

  static void exit_process(Call& call) {
    const json::Value* code = member(call.args, "code");
    // A missing or non-numeric code exits with 0. Negative integers are kept in `i` and the others
    // in `u`, so -3 is read from the first and 3 from the second.
    int value = 0;
    if (code && code->is_number()) {
      const auto& n = code->as_number();
      value = n.kind == json::Number::Kind::NegInt ? static_cast<int>(n.i) : static_cast<int>(n.u);
    }
    call.answer();
    // Only posts the request; the run event hook may still prevent the exit.
    call.shell.request_exit(value);
  }

  static void restart_process(Call& call) {
    // Answered first, because restart() may quit the main loop within the call.
    call.answer();
    call.shell.restart();
  }

  static void app_version(Call& call) { call.answer(json::Value(call.shell.context_->identity.version_text)); }
  static void app_name(Call& call) { call.answer(json::Value(call.shell.context_->identity.product_name)); }
  static void app_identifier(Call& call) { call.answer(json::Value(call.shell.context_->identity.identifier)); }

  static void file_dialog(Call& call) {
    const json::Value* options = member(call.args, "options");
    // Stands in for missing options and must live as long as `o`, which may refer to it.
    json::Value empty(json::Object{});
    const json::Value& o = options ? *options : empty;
    // Read apart from the request, which is moved away, because it decides the answer's form: one
    // chosen file gives ["/a.pdf"] with it and "/a.pdf" without. A cancelled picker gives null
    // either way.
    const bool multiple = bool_member(o, "multiple");
    commands::DialogRequest request = dialog_request(o, call.command == "plugin:dialog|save");
    // The installed service, so automation runs answer these pickers from their script too.
    commands::DialogService* service = commands::dialog_service();
    if (service == nullptr) service = &call.shell;
    service->show(std::move(request), [reply = call.reply, multiple](std::optional<std::vector<std::string>> paths) {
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
  }

  static void run_updater(Call& call) {
    GtkShell& shell = call.shell;
    // Created on first use and then shared, so a check and the install after it work on the same
    // updater.
    if (!shell.updater_) {
      const AppIdentity& identity = shell.context_->identity;
      shell.updater_ =
          std::make_shared<updates::Updater>(shell.context_->updater, identity.version_text, identity.version);
    }
    // The worker runs after this call has returned, so it gets its own share of the updater and
    // copies of the name and arguments.
    auto updater = shell.updater_;
    std::string name(call.command);
    json::Value a = call.args;
    // Network and disk work stays off the main thread.
    shell.pools_.spawn([&shell, updater, name, a, reply = call.reply]() mutable {
      // The check row alone calls check; the other three updater rows all lead to install.
      commands::CommandResult result = name == "plugin:updater|check" ? updater->check(a) : updater->install(a, shell);
      // An installed update takes effect with the restart the front end asks for.
      reply(std::move(result));
    });
  }

  // Rows that share a function are told apart, where it matters, by call.command.
  static constexpr Row kRows[] = {
      {"plugin:event|listen", listen},
      {"plugin:event|unlisten", unlisten},
      {"plugin:window|minimize", minimize},
      {"plugin:window|toggle_maximize", toggle_maximize},
      {"plugin:window|internal_toggle_maximize", toggle_maximize},
      {"plugin:window|is_maximized", is_maximized},
      {"plugin:window|is_visible", is_visible},
      {"plugin:window|title", window_title},
      {"plugin:window|start_dragging", start_dragging},
      {"plugin:window|set_title", set_title},
      {"plugin:window|set_theme", set_theme},
      {"plugin:window|close", close_window},
      {"plugin:process|exit", exit_process},
      {"plugin:process|restart", restart_process},
      {"plugin:app|version", app_version},
      {"plugin:app|name", app_name},
      {"plugin:app|identifier", app_identifier},
      {"plugin:dialog|open", file_dialog},
      {"plugin:dialog|save", file_dialog},
      {"plugin:updater|check", run_updater},
      {"plugin:updater|download_and_install", run_updater},
      {"plugin:updater|download", run_updater},
      {"plugin:updater|install", run_updater},
  };
};

// Finds the row by exact name and runs it. `reply` is moved only once a row has matched, so it is
// still intact for the not-found answer below the loop.
void GtkShell::run_plugin_command(Window& window, const std::string& command, const json::Value& args,
                                  std::function<void(commands::CommandResult)> reply) {
  for (const PluginCommands::Row& row : PluginCommands::kRows) {
    if (row.command != command) continue;
    PluginCommands::Call call{*this, window, command, args, std::move(reply)};
    row.run(call);
    return;
  }
  reply(std::unexpected(commands::command_not_found(command)));
}

}  // namespace velmora::shell
