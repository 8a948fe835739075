/*
 * Opens native file dialogs and returns the chosen path to the front end. The dialog service
 * reports through a callback, and pick_one turns that into a blocking call by waiting on a future
 * which the callback fulfils. The three commands differ only in the request they build, and share
 * one conversion of the result to JSON text or null.
 */
#include "app/pickers.h"

#include <future>
#include <memory>

namespace velmora::app {

// An unknown format is no error: "PDF", "md" and an empty text all end up as "txt".
std::string export_filter_extension(std::string_view format) {
  if (format == "pdf") return "pdf";
  if (format == "markdown") return "md";
  return "txt";
}

// Blocks the calling thread until the callback has run or been destroyed. It must not be called on
// a thread that the callback itself needs, or the wait would never end.
std::optional<std::string> pick_one(commands::DialogRequest request) {
  commands::DialogService* service = commands::dialog_service();
  if (service == nullptr) return std::nullopt;
  // One message per call; a callback dropped unrun breaks the promise, which answers null.
  auto channel = std::make_shared<std::promise<std::optional<std::string>>>();
  // The future has to be taken before the channel is moved into the callback, since the local
  // pointer is null after that.
  auto answer = channel->get_future();
  // Only the callback holds the sending side, so dropping it closes the channel.
  service->show(std::move(request), [channel = std::move(channel)](std::optional<std::vector<std::string>> paths) {
    std::optional<std::string> path;
    // Keeps the first path only, even if the request allowed several. An empty list counts as no
    // choice.
    if (paths && !paths->empty()) path = paths->front();
    try {
      // A second call of the callback makes set_value throw; the catch keeps that exception from
      // reaching the dialog service.
      channel->set_value(std::move(path));
    } catch (const std::future_error&) {
      // Already answered: nobody waits for a second message.
    }
  });
  try {
    return answer.get();
  } catch (const std::future_error&) { return std::nullopt; }
}

namespace {

// Choosing nothing is a successful answer of null, so the front end can tell it from a failed
// command.
commands::CommandResult answer_path(std::optional<std::string> path) {
  if (!path) return commands::Answer::null();
  return commands::Answer::json(*path);
}

}  // namespace

commands::CommandResult pick_velmora_import_path() {
  return answer_path(pick_one({.kind = commands::DialogKind::OpenFile,
                               .title = "选择 TXT、Markdown 或 PDF 文件",
                               .filters = {{"TXT / Markdown / PDF", {"txt", "md", "markdown", "pdf"}}},
                               .file_name = std::nullopt,
                               .multiple = false}));
}

// Takes no filters, as they select files by extension and a folder is chosen here.
commands::CommandResult pick_velmora_import_directory() {
  return answer_path(pick_one({.kind = commands::DialogKind::OpenFolder,
                               .title = "选择项目文件夹",
                               .filters = {},
                               .file_name = std::nullopt,
                               .multiple = false}));
}

// The suggested name is passed on as given. "a.txt" with the format "markdown" still suggests
// "a.txt", beside a filter for "md".
commands::CommandResult pick_velmora_export_path(const std::string& default_filename, const std::string& format) {
  return answer_path(pick_one({.kind = commands::DialogKind::SaveFile,
                               .title = "导出 Velmora 翻译结果",
                               .filters = {{"Velmora export", {export_filter_extension(format)}}},
                               .file_name = default_filename,
                               .multiple = false}));
}

// The result type is an optional string in all three rows because each command can answer null.
// The two argument keys serve both to declare the export arguments and to read them.
void register_picker_commands(commands::CommandRegistry& registry) {
  static constexpr commands::StringArg kDefaultFilename{"defaultFilename"};
  static constexpr commands::StringArg kFormat{"format"};
  registry.add({.name = "pick_velmora_import_path",
                .mode = commands::RunMode::Task,
                .takes_app = true,
                .result = commands::returns<std::optional<std::string>>(),
                .handler = [](const commands::CommandContext&, const commands::CommandArgs&) {
                  return pick_velmora_import_path();
                }});
  registry.add({.name = "pick_velmora_import_directory",
                .mode = commands::RunMode::Task,
                .takes_app = true,
                .result = commands::returns<std::optional<std::string>>(),
                .handler = [](const commands::CommandContext&, const commands::CommandArgs&) {
                  return pick_velmora_import_directory();
                }});
  registry.add({.name = "pick_velmora_export_path",
                .mode = commands::RunMode::Task,
                .takes_app = true,
                .args = {kDefaultFilename, kFormat},
                .result = commands::returns<std::optional<std::string>>(),
                .handler = [](const commands::CommandContext&, const commands::CommandArgs& args) {
                  return pick_velmora_export_path(args[kDefaultFilename], args[kFormat]);
                }});
}

}  // namespace velmora::app
