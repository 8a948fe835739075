#include "velmora_jobs/store/crash_leftovers.h"

#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/record_files.h"
#include "platform/parallel.h"
#include "platform/replace_file.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

bool all_of(std::string_view text, bool (*accept)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A temporary of the one file replacement, "<name>.<pid>-<n>-<8 hex>.tmp".
bool is_unique_sibling(std::string_view name) { return files::temporary_sibling_owner(name).has_value(); }

// ".<name>.<ms>.tmp.pdf", ".<name>.<ms>.migrate.tmp.pdf", or an export's copy ".<name>.<ms>.tmp"
bool is_page_copy(std::string_view name) {
  if (!name.starts_with('.')) return false;
  if (name.ends_with(".migrate.tmp.pdf")) name.remove_suffix(16);
  else if (name.ends_with(".tmp.pdf")) name.remove_suffix(8);
  else if (name.ends_with(".tmp")) name.remove_suffix(4);
  else return false;
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 1 && all_of(name.substr(dot + 1), is_digit);
}

// The job id of a trash entry "<id>-<ms>", or empty.
std::string trash_entry_job(std::string_view name) {
  const std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || !all_of(name.substr(dash + 1), is_digit)) return {};
  std::string id(name.substr(0, dash));
  return is_safe_id(id) ? id : std::string();
}

// The entry's own type (a link is a link), as the listing gave it where it did: the start-up
// sweep walks every job folder, and a stat of each entry cost more than the walk. None when it
// cannot be told.
fs::file_type own_type(const fs::directory_entry& entry) {
  std::error_code e;
  if (entry.is_symlink(e)) return fs::file_type::symlink;
  if (e) return fs::file_type::none;
  // Not a link: these take the listed type, else one stat.
  if (entry.is_directory(e)) return fs::file_type::directory;
  if (e) return fs::file_type::none;
  if (entry.is_regular_file(e)) return fs::file_type::regular;
  return e ? fs::file_type::none : fs::file_type::unknown;
}

// Removes the leftovers among the files of `folder` and, `depth` levels down, of its folders.
// Links are not followed.
void sweep_folder(const fs::path& folder, int depth, LeftoverSweep& done) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    const fs::file_type type = own_type(*it);
    if (type == fs::file_type::directory) {
      if (depth > 0) sweep_folder(it->path(), depth - 1, done);
    } else if (type == fs::file_type::regular && is_temporary_leftover_name(it->path().filename().string())) {
      if (fs::remove(it->path(), e)) ++done.temporaries_removed;
    }
  }
}

void sweep_trash(const fs::path& jobs_dir, LeftoverSweep& done, const StoreEnvironment& env) {
  const fs::path trash = jobs_dir / kTrashDirName;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(trash, ec))) return;
  // Without a readable index nothing can tell a finished deletion from a killed one: keep all.
  auto index = read_job_index_shared(jobs_dir, env);
  if (!index) return;
  std::unordered_set<std::string> listed;
  for (const VelmoraJobSummary& s : (*index)->jobs) listed.insert(s.id);
  for (fs::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    const std::string id = trash_entry_job(it->path().filename().string());
    if (!id.empty() && listed.contains(id) && fs::is_directory(it->symlink_status(e)) &&
        !fs::exists(fs::symlink_status(jobs_dir / id, e))) {
      e = files::rename_path(it->path(), jobs_dir / id);
      if (!e) {
        ++done.trash_restored;
        continue;
      }
    }
    if (!env.env().remove_all(it->path())) ++done.trash_removed;
  }
}

}  // namespace

bool is_temporary_leftover_name(std::string_view name) { return is_unique_sibling(name) || is_page_copy(name); }

LeftoverSweep sweep_crash_leftovers(const fs::path& jobs_dir, const StoreEnvironment& env) {
  LeftoverSweep done;
  sweep_trash(jobs_dir, done, env);
  sweep_folder(jobs_dir, 0, done);
  std::vector<fs::path> job_dirs;
  std::error_code ec;
  for (fs::directory_iterator it(jobs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Job folders only (hidden names are the trash, staging and the like); two levels hold
    // every file the program replaces (translations/, translated-pages/<lang>/).
    if (name.starts_with('.') || !is_safe_id(name) || own_type(*it) != fs::file_type::directory) continue;
    job_dirs.push_back(it->path());
  }
  // Folder by folder a large library's walk is a long row of system calls: side by side.
  std::atomic<int> removed = 0;
  platform::run_in_parallel(job_dirs.size(), {.min_range = 128}, [&](std::size_t begin, std::size_t end) {
    LeftoverSweep part;
    for (std::size_t i = begin; i < end; ++i) sweep_folder(job_dirs[i], 2, part);
    removed += part.temporaries_removed;
  });
  done.temporaries_removed += removed;
  return done;
}

}  // namespace velmora::jobs
