// replace_file.h: replace a file's whole contents so that a reader, or a crash at any moment,
// sees the old contents or the new, never a mix or nothing.
//
// The new bytes go to a temporary sibling whose name no other writer uses (this process's id,
// a counter and a random part; created exclusively), are flushed to disk, and the sibling is
// renamed over the target in one step; the target is never deleted first. Two writers of one
// target, in one process or in two, each write their own sibling, and the last rename stands.
// The folder is flushed after the rename so that the new name survives a crash too. Every
// write is checked, and so is the size of the finished sibling against the bytes given (and the
// size the caller expects), so a full disk can never leave a short file in the target's place.
// Thread-safe; takes no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::files {

enum class ReplaceStep {
  WriteTemporary,  // creating, writing, flushing or closing the temporary sibling
  Check,           // the finished sibling is not what was meant (its size, or the caller's check)
  Commit,          // renaming it over the target
  ReadSource,      // reading the file a copy takes its bytes from
};

struct ReplaceFailure {
  ReplaceStep step;
  std::filesystem::path path;  // the temporary sibling or the target
  int error_number;
  std::string cause;           // the operating system's text for error_number (disk_full_text for a full disk)
};

struct ReplaceOptions {
  // The permission bits of the new file; the process's umask narrows them unless `exact_mode`.
  mode_t mode = 0644;
  bool exact_mode = false;
  // Flush the folder after the rename. Off only where losing the new name in a crash is fine.
  bool sync_folder = true;
  // The size the finished file must have (a copy knows its source's); a different size fails
  // the replacement at the Check step.
  std::optional<std::uint64_t> expected_size{};
  // Looks at the finished, flushed sibling before it is renamed into place: a message refuses it
  // (the Check step, with that message as the cause), and the target stays as it was.
  std::function<std::optional<std::string>(const std::filesystem::path& written)> check{};
};

// The cause of a write that found no room: "磁盘空间不足：<mount point> 所在的磁盘已满，请释放
// 一些空间后重试。", naming the volume that holds `path`.
std::string disk_full_text(const std::filesystem::path& path);
// The cause for error_number on `path`: disk_full_text for ENOSPC and EDQUOT, else the system's text.
std::string failure_cause(int error_number, const std::filesystem::path& path);

// Writes the bytes `produce` gives over `target` as described above: `produce` calls `put` with
// each piece in order, so a large file need not be held whole in memory, and a failed write makes
// the later `put` calls do nothing. The target's folder must exist. On failure the target is
// unchanged and the temporary sibling is removed. Code writes through its environment
// (platform::Environment::replace_file and replace_file_pieces), which calls this.
using PieceSink = std::function<void(std::string_view piece)>;
[[nodiscard]] std::expected<void, ReplaceFailure> replace_file_pieces(
    const std::filesystem::path& target, const std::function<void(const PieceSink& put)>& produce,
    const ReplaceOptions& options = {});

// Moves `written`, a finished file in the target's folder (such as another program's output),
// over `target` in one step: `written` is flushed to disk first, its size checked against
// `expected_size` when given (the program's own count of what it wrote), and the folder flushed
// after the rename (unless `sync_folder` is off), as replace_file_pieces does. On failure
// `target` is unchanged and `written` stays where it was.
[[nodiscard]] std::expected<void, ReplaceFailure> commit_written_file(
    const std::filesystem::path& written, const std::filesystem::path& target, bool sync_folder = true,
    std::optional<std::uint64_t> expected_size = std::nullopt);

// Gives a file or folder another name (rename(2)) and flushes the folders of both names, so the
// move survives a crash. The one rename outside the replacements above; the error is the system's.
[[nodiscard]] std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the folder's entries to the disk (a name made or removed in it survives a crash);
// a failure is not reported.
void sync_folder(const std::filesystem::path& folder);

// A fresh temporary sibling name for `target`: "<name>.<pid>-<counter>-<random>.tmp" in the
// same folder. Each call gives another name. A name so long that the sibling's would pass
// kMaxNameBytes is cut (at a character's start) to fit, so any legal target can be replaced.
inline constexpr std::size_t kMaxNameBytes = 255;
[[nodiscard]] std::filesystem::path unique_temporary_sibling(const std::filesystem::path& target);
// The part of the sibling's name taken from `target_name`, with `tag_bytes` of tag after it.
[[nodiscard]] std::string temporary_sibling_stem(std::string_view target_name, std::size_t tag_bytes);
// The process id in a name unique_temporary_sibling gave for a file named `target_name` (any
// name when empty); std::nullopt for every other name.
[[nodiscard]] std::optional<long> temporary_sibling_owner(std::string_view name, std::string_view target_name = {});

}  // namespace velmora::files
