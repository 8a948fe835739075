// replace_file.h: replace a file's whole contents so that a reader, or a crash at any moment,
// sees the old contents or the new, never a mix or nothing.
//
// The new bytes go to a temporary sibling whose name no other writer uses (this process's id,
// a counter and a random part; created exclusively), are flushed to disk, and the sibling is
// renamed over the target in one step; the target is never deleted first. Two writers of one
// target, in one process or in two, each write their own sibling, and the last rename stands.
// The folder is flushed after the rename so that the new name survives a crash too.
// Thread-safe; takes no lock.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::files {

enum class ReplaceStep {
  WriteTemporary,  // creating, writing, flushing or closing the temporary sibling
  Commit,          // renaming it over the target
};

struct ReplaceFailure {
  ReplaceStep step;
  std::filesystem::path path;  // the temporary sibling or the target
  int error_number;
  std::string cause;           // the operating system's text for error_number
};

struct ReplaceOptions {
  // The permission bits of the new file; the process's umask narrows them unless `exact_mode`.
  mode_t mode = 0644;
  bool exact_mode = false;
  // Flush the folder after the rename. Off only where losing the new name in a crash is fine.
  bool sync_folder = true;
};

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
// over `target` in one step: `written` is flushed to disk first and the folder after the
// rename (unless `sync_folder` is off), as replace_file_pieces does. On failure `target` is unchanged
// and `written` stays where it was.
[[nodiscard]] std::expected<void, ReplaceFailure> commit_written_file(const std::filesystem::path& written,
                                                                      const std::filesystem::path& target,
                                                                      bool sync_folder = true);

// A fresh temporary sibling name for `target`: "<name>.<pid>-<counter>-<random>.tmp" in the
// same folder. Each call gives another name.
[[nodiscard]] std::filesystem::path unique_temporary_sibling(const std::filesystem::path& target);

}  // namespace velmora::files
