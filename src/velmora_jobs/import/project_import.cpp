/*
 * Turns a folder into one job held in a single bundle. The walk gathers candidate paths, which are
 * sorted and then taken one at a time: size check, read, relative path, parse, renumber, append to
 * the shared document and segment list. The block and segment counters and the remaining segment
 * allowance run across all the files, so the order of the files decides the numbering. The texts
 * are kept in a cache beside the bundle, and both are written at the very end, so an earlier
 * failure returns its message before the job is written.
 */
#include "velmora_jobs/import/project_import.h"

#include <algorithm>

#include "platform/echo.h"
#include "platform/try.h"
#include "platform/unicode.h"
#include "velmora_jobs/formats/source_format.h"
#include "velmora_jobs/import/import_common.h"
#include "velmora_jobs/segmenter/segmenter.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

std::string too_many_files_message() {
  return "这个文件夹包含超过 " + std::to_string(kProjectFileLimit) + " 个可导入文件，请先拆分项目。";
}

// The components of `file` after those of `root`, or none when `root` is not a prefix.
std::optional<std::vector<fs::path>> components_below(const fs::path& root, const fs::path& file) {
  // Empty components are dropped because iterating "/a/b/" ends with one; kept, it would stop a
  // root chosen with a trailing separator from matching its own files.
  std::vector<fs::path> root_parts, file_parts;
  for (const fs::path& p : root) {
    if (!p.empty()) root_parts.push_back(p);
  }
  for (const fs::path& p : file) {
    if (!p.empty()) file_parts.push_back(p);
  }
  // This must come before std::equal, which reads as many elements from file_parts as root_parts
  // holds.
  if (file_parts.size() < root_parts.size()) return std::nullopt;
  // Comparing whole components keeps "/a/bc/x.txt" from counting as below "/a/b", as a plain
  // string prefix would.
  if (!std::equal(root_parts.begin(), root_parts.end(), file_parts.begin())) return std::nullopt;
  return std::vector<fs::path>(file_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), file_parts.end());
}

bool is_plain_name(const fs::path& part) {
  const std::string& s = part.native();
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

}  // namespace

// With root "/p/docs" and file "/p/docs/a/b.txt" the result is "a/b.txt". The test is on the
// paths' text alone: links and ".." are not resolved, and a ".." below the root is refused.
std::expected<std::string, std::string> relative_import_path(const fs::path& root, const fs::path& file) {
  auto parts = components_below(root, file);
  if (!parts) return std::unexpected(std::string("文件路径不在所选文件夹内。"));
  std::string out;
  for (const fs::path& part : *parts) {
    if (!is_plain_name(part)) return std::unexpected(std::string("文件夹里包含不安全的相对路径。"));
    // The walk's plain-name check does not look at encoding, so a badly encoded name can get this
    // far; it then fails the whole import rather than being skipped.
    if (!unicode::is_valid_utf8(part.native())) {
      return std::unexpected("文件路径包含无法识别的字符：" + echo(unicode::lossy_utf8(file.native())) +
                             "。请把它改成有效的 UTF-8 名称后重新导入。");
    }
    if (!out.empty()) out += '/';
    out += part.native();
  }
  // Reached when `file` is the root itself, which leaves no components.
  if (out.empty()) return std::unexpected(std::string("文件路径为空。"));
  return out;
}

// Recursion passes the same `files` down, so the limit counts the whole tree and not each folder.
// An unreadable subfolder ends the entire walk with an error.
std::expected<void, std::string> collect_importable_files(const fs::path& root, const fs::path& dir,
                                                          std::vector<fs::path>& files) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("无法读取文件夹 " + dir.string() + ": " + ec.message());
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished.
  // Without this check a half-read folder would pass for a complete one.
  if (ec) return std::unexpected("无法读取文件夹条目: " + ec.message());
  // Directory iteration has no specified order; sorting makes the walk repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });

  for (const fs::directory_entry& entry : entries) {
    // symlink_status describes the link itself, not its target. Following links could lead out of
    // the chosen folder or round in a cycle.
    fs::file_status status = entry.symlink_status(ec);
    if (ec) return std::unexpected("无法读取文件夹条目: " + ec.message());
    if (fs::is_symlink(status)) continue;
    const std::string name = entry.path().filename().native();
    if (fs::is_directory(status)) {
      // The dot test applies to folders alone; a file whose name starts with a dot goes on to the
      // format check.
      if (unicode::is_valid_utf8(name) && !name.empty() && name.front() == '.') continue;
      if (auto walked = collect_importable_files(root, entry.path(), files); !walked) return walked;
      continue;
    }
    // A FIFO, socket or device named like a text file would block or make no sense as a source.
    if (!fs::is_regular_file(status)) continue;
    auto format = source_format_from_path(entry.path());
    if (!format || *format == SourceFormat::Pdf) continue;
    auto parts = components_below(root, entry.path());
    if (!parts) return std::unexpected(std::string("文件路径不在所选文件夹内。"));
    if (!std::all_of(parts->begin(), parts->end(), is_plain_name)) {
      return std::unexpected(std::string("文件夹里包含不安全的相对路径。"));
    }
    files.push_back(entry.path());
    // Checked after the push, so 200 files pass and the next one stops the walk.
    if (files.size() > kProjectFileLimit) return std::unexpected(too_many_files_message());
  }
  return {};
}

std::expected<VelmoraJobBundle, std::string> import_project_from_directory(const fs::path& jobs_dir,
                                                                           const fs::path& path,
                                                                           const StoreEnvironment& env) {
  VELMORA_TRY(require_absolute_import_path(path));
  auto st = stat_following_links(path);
  if (!st) return std::unexpected("无法读取文件夹信息: " + st.error());
  // The stat followed links, so the chosen folder may itself be a link to a directory, although
  // links inside it are skipped.
  if (!S_ISDIR(st->st_mode)) return std::unexpected(std::string("请选择一个文件夹。"));

  std::vector<fs::path> files;
  if (auto walked = collect_importable_files(path, path, files); !walked) return std::unexpected(walked.error());
  // This order sets the "file-<n>" ids. Paths compare by component, so "a/z.txt" comes before
  // "a.txt", because "a" is less than "a.txt".
  std::stable_sort(files.begin(), files.end());
  if (files.empty()) return std::unexpected(std::string("这个文件夹里没有 TXT 或 Markdown 文件。"));
  if (files.size() > kProjectFileLimit) return std::unexpected(too_many_files_message());

  JobIdStamp stamp = new_job_id_stamp(path, env);
  const std::string folder_name = final_name_or(path, "folder");
  const std::string document_id = "document-" + stamp.id;

  VelmoraJobBundle bundle;
  VelmoraDocument& doc = bundle.document;
  doc.id = document_id;
  doc.filename = folder_name;
  doc.source_lang = std::string(kDefaultSourceLang);
  doc.target_lang = std::string(kDefaultTargetLang);
  doc.extraction_status = "done";
  bool any_markdown = false;
  std::vector<SourceCacheEntry> cache;
  // Declared outside the loop so that numbering carries on from one file to the next instead of
  // restarting at 1.
  std::uint64_t next_block = 1, next_segment = 1;

  for (std::size_t n = 1; n <= files.size(); ++n) {
    const fs::path& file = files[n - 1];
    auto file_st = stat_following_links(file);
    if (!file_st) return std::unexpected("无法读取文件信息: " + file_st.error());
    // Tested before the read, so an oversized file is not loaded. Exactly 5,242,880 bytes is still
    // accepted.
    if (static_cast<std::uint64_t>(file_st->st_size) > kTextImportLimitBytes) {
      return std::unexpected("文件 " + file.string() + " 超过 5 MB，当前原型暂不导入超大文件。");
    }
    auto format = source_format_from_path(file);
    if (!format) return std::unexpected(std::move(format).error());
    if (*format == SourceFormat::Markdown) any_markdown = true;
    auto text = read_utf8_file(file);
    if (!text) return std::unexpected("无法按 UTF-8 读取文件 " + file.string() + ": " + text.error());
    auto relative = relative_import_path(path, file);
    if (!relative) return std::unexpected(std::move(relative).error());

    // The id is part of the prefix given to the parser and is then set on the results. The
    // parser's last argument is what earlier files left of the limit: after files of 300 and 200
    // segments, the third may use 500 fewer.
    const std::string file_id = "file-" + std::to_string(n);
    // The limit holds for the whole folder.
    auto parsed =
        parse_source(*format, document_id + "-" + file_id, *text, kMaxImportSegments - bundle.segments.size());
    if (!parsed) return std::unexpected(std::move(parsed).error());
    assign_file_id(parsed->blocks, parsed->segments, file_id);
    renumber_blocks(parsed->blocks, parsed->segments, next_block, next_segment);

    // Placed after the renumbering, so the final block ids are recorded, and before the moves
    // below empty `parsed` and `relative`.
    doc.files.push_back(new_source_file(file_id, file.filename().native(), *relative, source_format_text(*format),
                                        collect_block_ids(parsed->blocks)));
    std::move(parsed->blocks.begin(), parsed->blocks.end(), std::back_inserter(doc.blocks));
    std::move(parsed->segments.begin(), parsed->segments.end(), std::back_inserter(bundle.segments));
    cache.push_back(SourceCacheEntry{std::move(*relative), std::move(*text)});
  }
  // Files that are all blank get this far, so the test is on segments and not on the number of
  // files.
  if (bundle.segments.empty()) return std::unexpected(std::string("这个文件夹里没有可翻译的文本段落。"));

  // One Markdown file is enough to mark the whole job as Markdown; each file record keeps its own
  // format.
  doc.format = any_markdown ? "markdown" : "txt";
  VelmoraJobSummary& job = bundle.job;
  job.id = stamp.id;
  job.filename = folder_name;
  job.format = doc.format;
  job.source_path = path_text_lossy(path);
  job.source_filename = folder_name;
  job.source_kind = std::string(kSourceKindDirectory);
  job.file_count = doc.files.size();
  job.source_files = doc.files;
  job.status = std::string(kJobReady);
  job.created_at = stamp.millis;
  job.updated_at = stamp.millis;
  job.target_lang = std::string(kDefaultTargetLang);

  // Order matters: the document's file records get their counts first, and the summary's file list
  // is refreshed from that document last.
  refresh_source_file_stats(doc, bundle.segments);
  recount_job_summary(job, bundle.segments);
  refresh_summary_source_files(job, doc);
  if (auto written = write_new_job(jobs_dir, bundle, cache, env); !written) return std::unexpected(written.error());
  return bundle;
}

}  // namespace velmora::jobs
