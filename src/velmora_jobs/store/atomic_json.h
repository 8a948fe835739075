// atomic_json.h: replace a file so that readers see the old text or the new, never a mix or
// nothing, and read a JSON file back telling an unreadable file from a malformed one.
//
// A write goes through the environment's replace_file (platform/replace_file.h): a temporary sibling of
// its own, flushed to disk and renamed over the target in one step; the target is never
// deleted first. Two writers of one target, in one process or in two, never share a temporary
// file, so callers need only their own cycle locks around a read-change-write.
#pragma once

#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/environment.h"

namespace velmora::jobs {

// Which step of a replacement failed, on which path, with the operating system's text.
// LinkInTheWay: a folder along the target below the jobs folder, or the target, is a symbolic
// link (`path`), which is not written through; it has no cause.
enum class ReplaceStep { WriteTemporary, ClearTarget, Commit, LinkInTheWay };
struct ReplaceFailure {
  ReplaceStep step;
  std::filesystem::path path;  // the temporary file, the target or the link in the way
  std::string cause;
};

// Replaces `target` with `bytes`. The target's folder must exist: no folder is created, so a
// late write into a deleted job's folder fails (WriteTemporary) instead of bringing it back. On
// failure the target is unchanged and no temporary file remains. ClearTarget means something
// that is not a file (a folder) stands at the target and cannot be replaced; LinkInTheWay is
// told before anything is written.
[[nodiscard]]
std::expected<void, ReplaceFailure> replace_file_contents(const std::filesystem::path& target, std::string_view bytes,
                                                          const platform::Environment& env);

// The same, with the bytes produced in order piece by piece (files::replace_file_pieces).
[[nodiscard]]
std::expected<void, ReplaceFailure> replace_file_contents_pieces(
    const std::filesystem::path& target,
    const std::function<void(const std::function<void(std::string_view)>& put)>& produce,
    const platform::Environment& env);

// replace_file_contents with the JSON messages: "无法写入临时 JSON 文件 " + temporary path,
// "无法替换 JSON 文件 " + target or "无法提交 JSON 文件 " + target, each followed by ": " and
// the cause; a link in the way "项目文件不能是符号链接: " + its path.
[[nodiscard]]
std::expected<void, std::string> write_json_text_atomic(const std::filesystem::path& target, std::string_view text,
                                                        const platform::Environment& env);

// write_json_text_atomic with the text produced piece by piece.
[[nodiscard]]
std::expected<void, std::string> write_json_pieces_atomic(
    const std::filesystem::path& target,
    const std::function<void(const std::function<void(std::string_view)>& put)>& produce,
    const platform::Environment& env);

// write_json_atomic with the text made piece by piece by `serialize(put)` (json::write_pieces),
// so a large record is never held whole; a failure there is "无法序列化 JSON: " + cause and
// leaves the target as it was.
[[nodiscard]]
std::expected<void, std::string> write_json_serialized_atomic(
    const std::filesystem::path& target,
    const std::function<void(const std::function<void(std::string_view)>& put)>& serialize,
    const platform::Environment& env);

// `serialize(std::string&)` appends the pretty text of the record; a failure there is
// "无法序列化 JSON: " + cause and touches nothing.
template <class Serialize>
[[nodiscard]]
std::expected<void, std::string> write_json_atomic(const std::filesystem::path& target, Serialize&& serialize,
                                                   const platform::Environment& env) {
  std::string text;
  try {
    std::forward<Serialize>(serialize)(text);
  } catch (const std::exception& e) { return std::unexpected("无法序列化 JSON: " + std::string(e.what())); }
  return write_json_text_atomic(target, text, env);
}

// A file's whole text: a small file's read into memory, a large file's mapped from the page
// cache with every page set up in one call, which neither zeroes fresh memory nor copies the
// bytes (both cost more than the parse that follows). Record files are only ever replaced by a
// rename, never rewritten in place, so a mapping keeps seeing the one version it opened.
class FileText {
 public:
  FileText() = default;
  explicit FileText(std::string text) : owned_(std::move(text)) {}
  FileText(FileText&& o) noexcept
      : owned_(std::move(o.owned_)), mapped_(std::exchange(o.mapped_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  FileText& operator=(FileText&& o) noexcept;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText();
  std::string_view view() const {
    return mapped_ != nullptr ? std::string_view(static_cast<const char*>(mapped_), size_) : std::string_view(owned_);
  }

 private:
  friend std::expected<FileText, std::string> read_json_file_text(const std::filesystem::path& path);
  std::string owned_;
  // A large file's mapping.
  void* mapped_ = nullptr;
  std::size_t size_ = 0;
};

// The whole file as checked UTF-8 text, with read_json_text's messages.
[[nodiscard]] std::expected<FileText, std::string> read_json_file_text(const std::filesystem::path& path);

// The whole file as UTF-8 text. Fails with "无法读取 JSON 文件 " + path + ": " + cause when it
// is absent, cannot be opened or read, is a symbolic link (ELOOP: a record file never is), or is
// not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> read_json_text(const std::filesystem::path& path);

// The record that `parse(std::string_view)` (a records reader, returning std::expected<T,
// std::string>) reads from the file; a reader fault is "JSON 文件格式错误 " + path + ": " +
// the reader's text (which ends with its line and column).
template <class Parse>
auto read_json_file(const std::filesystem::path& path, Parse&& parse)
    -> std::expected<typename decltype(parse(std::string_view{}))::value_type, std::string> {
  auto text = read_json_file_text(path);
  if (!text) return std::unexpected(std::move(text).error());
  auto record = std::forward<Parse>(parse)(text->view());
  if (!record) return std::unexpected("JSON 文件格式错误 " + path.string() + ": " + record.error());
  return std::move(*record);
}

}  // namespace velmora::jobs
