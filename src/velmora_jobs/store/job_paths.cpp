#include "velmora_jobs/store/job_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/clock.h"
#include "platform/path_containment.h"
#include "platform/try.h"
#include "platform/unicode.h"
#include "velmora_jobs/records/translation_file.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

// Within one app, the last millisecond handed out for each slug.
struct StoreLocks::IdClock {
  platform::Mutex mutex;
  std::unordered_map<std::string, std::uint64_t> last_millis GUARDED_BY(mutex);
};

std::shared_ptr<StoreLocks::IdClock> StoreLocks::make_id_clock() { return std::make_shared<IdClock>(); }

std::string os_error_text(int error_number) { return std::system_category().message(error_number); }

bool path_exists(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

std::expected<fs::path, std::string> resolve_jobs_dir(const commands::AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected("无法读取 Velmora app data 目录: " + data_dir.error());
  fs::path jobs = *data_dir / kJobsDirName;
  std::error_code ec;
  fs::create_directories(jobs, ec);
  if (ec) return std::unexpected("无法创建 jobs 目录: " + ec.message());
  return jobs;
}

bool is_safe_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool path_is_within(const fs::path& path, const fs::path& folder, bool or_equal) {
  return paths::lexically_within(path, folder, or_equal);
}

std::expected<fs::path, std::string> resolve_job_dir(const fs::path& jobs_dir, std::string_view job_id) {
  if (!is_safe_id(job_id)) return std::unexpected(std::string("项目 id 不安全。"));
  fs::path dir = jobs_dir / job_id;
  // A safe id is one plain name: below a folder whose own last name is plain too it cannot lead
  // out, and the listing resolves every job's folder each time.
  const fs::path last = jobs_dir.filename();
  if (!last.empty() && last != "." && last != "..") return dir;
  if (!path_is_within(dir, jobs_dir, true)) return std::unexpected(std::string("项目路径越界。"));
  return dir;
}

std::expected<fs::path, std::string> job_file_path(const fs::path& job_dir, const fs::path& relative) {
  fs::path path = job_dir / relative;
  // From the jobs folder down, so that a job folder which is itself a link is refused too.
  if (paths::first_link_below(job_dir.parent_path(), path)) {
    return std::unexpected("项目文件不能是符号链接: " + relative.generic_string());
  }
  return path;
}

std::string link_in_the_way_message(const fs::path& link) { return "项目文件不能是符号链接: " + link.string(); }

std::expected<fs::path, std::string> job_source_pdf_path(const fs::path& jobs_dir, std::string_view job_id) {
  VELMORA_TRY_ASSIGN(fs::path dir, resolve_job_dir(jobs_dir, job_id));
  return job_file_path(dir, "source.pdf");
}

std::expected<fs::path, std::string> job_translated_pdf_path(const fs::path& jobs_dir, std::string_view job_id) {
  VELMORA_TRY_ASSIGN(fs::path dir, resolve_job_dir(jobs_dir, job_id));
  return job_file_path(dir, fs::path(kExportsDirName) / "translated.pdf");
}

std::string slug_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    unicode::Decoded d = unicode::decode_next(text, pos);
    pos += d.length;
    char32_t c = d.scalar;
    if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z')) out.push_back(static_cast<char>(c));
    else if (c >= U'A' && c <= U'Z') out.push_back(static_cast<char>(c - U'A' + U'a'));
    else out.push_back('-');
  }
  return out;
}

std::string slug_with_fallback(std::string_view text, std::string_view fallback) {
  std::string chars = slug_chars(text);
  std::size_t first = chars.find_first_not_of('-');
  if (first == std::string::npos) return std::string(fallback);
  std::size_t last = chars.find_last_not_of('-');
  return chars.substr(first, last - first + 1);
}

std::string id_slug(std::string_view text) { return translation_file_slug(text); }

JobIdStamp new_job_id_stamp_for_slug(std::string_view slug, const StoreEnvironment& env) {
  // The id names the job's folder (and, with a prefix, its staging folder): a long file name must
  // not make a name past the file system's 255 bytes. The clock below keeps cut slugs unique.
  if (slug.size() > kMaxJobSlugBytes) {
    slug = slug.substr(0, kMaxJobSlugBytes);
    while (slug.size() > 1 && slug.back() == '-') slug.remove_suffix(1);
  }
  std::uint64_t now = env.env().unix_ms_now();
  StoreLocks::IdClock& c = *env.tables.locks().id_clock_;
  std::uint64_t millis;
  {
    platform::MutexLock guard(c.mutex);
    // Slugs whose last id is older than now can no longer clash; keep the table small.
    if (c.last_millis.size() > 256) std::erase_if(c.last_millis, [&](const auto& e) { return e.second < now; });
    auto [it, inserted] = c.last_millis.try_emplace(std::string(slug), now);
    if (!inserted) it->second = it->second >= now ? it->second + 1 : now;
    millis = it->second;
  }
  std::string text = std::to_string(millis);
  return JobIdStamp{"job-" + text + "-" + std::string(slug), text};
}

JobIdStamp new_job_id_stamp(const fs::path& source, const StoreEnvironment& env) {
  fs::path p = source.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  std::string name = p.filename().string();
  std::string stem = "document";
  if (!name.empty() && name != "." && name != ".." && unicode::is_valid_utf8(name)) {
    std::size_t dot = name.rfind('.');
    stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  }
  return new_job_id_stamp_for_slug(slug_with_fallback(stem, "document"), env);
}

std::expected<fs::path, std::string> path_from_argument(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("路径不能包含空字符。"));
  return fs::path(std::string(text));
}

std::expected<fs::path, std::string> safe_relative_path(std::string_view text) {
  fs::path out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    std::string_view part =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return std::unexpected(std::string("文件相对路径不安全。"));
    }
    out /= fs::path(std::string(part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::expected<void, std::string> prune_empty_dirs(const fs::path& start, const fs::path& stop) {
  // A start outside the stop folder would walk up to the root, removing every empty parent.
  if (!path_is_within(start, stop, false)) return {};
  fs::path folder = start.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  for (;;) {
    if (!path_exists(folder)) return {};
    if (path_is_within(folder, stop, true) && path_is_within(stop, folder, true)) return {};
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected("无法读取目录 " + folder.string() + ": " + ec.message());
    if (it != fs::directory_iterator()) return {};
    fs::remove(folder, ec);
    if (ec) return std::unexpected("无法删除空目录 " + folder.string() + ": " + ec.message());
    fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return {};
    folder = parent;
  }
}

std::error_code create_job_subfolders(const fs::path& job_dir, const fs::path& folder,
                                      const platform::Environment& env) {
  if (!path_is_within(folder, job_dir, true)) return std::make_error_code(std::errc::invalid_argument);
  // The job folder itself planted as a link is not followed either.
  if (paths::first_link_below(job_dir.parent_path(), job_dir)) {
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  }
  int fd = ::open(job_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code result;
  fs::path at = job_dir;
  for (const fs::path& part : folder.lexically_normal().lexically_relative(job_dir.lexically_normal())) {
    if (part.empty() || part == ".") continue;
    if (::mkdirat(fd, part.c_str(), 0755) == 0) {
      // The new name on the disk before anything is committed into the folder: a page file
      // flushed into a folder whose own entry a crash took would be lost with it.
      (void)env.flush_to_disk(fd, at);
    } else if (errno != EEXIST) {
      result.assign(errno, std::system_category());
      break;
    }
    // A link in the way (translated-pages/<lang> planted to lead elsewhere) is not followed:
    // ELOOP, and nothing is written through it.
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (next < 0) {
      int error = errno;
      // O_DIRECTORY answers a link with ENOTDIR; say what is really in the way.
      struct stat st {};
      if (error == ENOTDIR && ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        error = ELOOP;
      }
      result.assign(error, std::system_category());
      break;
    }
    ::close(fd);
    fd = next;
    at /= part;
  }
  ::close(fd);
  return result;
}

}  // namespace velmora::jobs
