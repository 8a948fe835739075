/*
 * Takes single-page PDFs rendered by an engine run into the job folder and keeps the in-memory
 * page records in step with them. A commit judges the reported status, counts and file location,
 * copies the file under the page-state lock and only then changes the record, so a refusal leaves
 * the record alone. Clearing removes files first and then sets the record back to pending. Failure
 * recording relies on the same lookup that finds a page's file, so a page is said to keep its
 * earlier translation just when that lookup finds one. Saving the state is left to the caller.
 */
#include "pdf_pages/page_artifacts.h"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>

#include "platform/path_containment.h"
#include "platform/pdf_objects.h"
#include "platform/unicode.h"
#include "pdf_pages/lang_paths.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {

namespace fs = std::filesystem;

namespace {

// A missing file is no error for fs::remove, and any other failure, such as a folder that still
// has entries, is dropped with `ec`. A link is removed itself, not its target.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Removes `path` (a link itself, never what it names) only when the folder holding it lies in
// the job folder with its links followed: a linked folder must not lead the clearing elsewhere.
void remove_inside_quietly(const fs::path& job_dir, const fs::path& path) {
  // A containment check that fails counts as outside, so the file stays.
  if (paths::resolves_within(path.parent_path(), job_dir, true).value_or(false)) remove_quietly(path);
}

// Adds in 64 bits and caps the sum, so two huge engine counts cannot wrap round to a small number
// that happens to match: 4294967295 + 2 gives 4294967295, not 1.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

// The prefix has 6 characters, so a length of 10 asks for at least four digits: "chunk-0001" and
// "chunk-12345" pass, "chunk-001" and "chunk-00a1" do not.
bool is_chunk_folder_name(const fs::path& name) {
  const std::string text = name.string();
  if (!text.starts_with("chunk-") || text.size() < 10) return false;
  for (char c : text.substr(6)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The engine writes each page into the chunk folder the run gave it; anything else (a path
// elsewhere, a link leading out, a folder) is not taken as the page.
bool inside_run_chunk(const fs::path& job_dir, std::string_view run_id, const fs::path& artifact) {
  // The id becomes a folder name in the path built below, so an unsafe one is turned away before
  // it is joined.
  if (!jobs::is_safe_id(run_id)) return false;
  std::error_code ec;
  // canonical fails for a file that does not exist and follows links, so everything below judges
  // the real location.
  fs::path real = fs::canonical(artifact, ec);
  if (ec || !fs::is_regular_file(real, ec)) return false;
  // The run folder gets its links resolved as well; otherwise a job folder reached through a link
  // would never match the resolved artifact in the purely textual comparison that follows.
  fs::path run_dir = fs::weakly_canonical(job_dir / ".tmp" / "pdf-runs" / std::string(run_id), ec);
  if (ec) return false;
  // For run folder /j/.tmp/pdf-runs/r1 and file /j/.tmp/pdf-runs/r1/chunk-0001/p.pdf this gives
  // chunk-0001/p.pdf. A file elsewhere gives a path starting with "..", which fails the chunk name
  // test.
  fs::path relative = real.lexically_relative(run_dir);
  if (relative.empty()) return false;
  auto part = relative.begin();
  if (part == relative.end() || !is_chunk_folder_name(*part)) return false;
  std::size_t depth = 0;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    if (*it == ".." || *it == ".") return false;
    ++depth;
  }
  // A plain file that is itself named chunk-0001 has depth 1 and is refused; files in subfolders
  // of a chunk are accepted.
  return depth >= 2;
}

}  // namespace

bool is_existing_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_job_page_file(const fs::path& job_dir, const fs::path& candidate) {
  return is_existing_regular_file(candidate) && paths::resolves_within(candidate, job_dir, false).value_or(false);
}

jobs::ScopedPathLock lock_page_state(const jobs::StoreTables& tables, const fs::path& job_dir, const LangKey& lang) {
  return jobs::lock_path_role(tables, jobs::PathLockRole::PdfPages, job_dir, lang.key());
}

void expect_page_state_lock(const jobs::ScopedPathLock& lock, const fs::path& job_dir, const LangKey& lang) {
  jobs::expect_path_lock(lock, jobs::PathLockRole::PdfPages, job_dir, lang.key());
}

std::optional<fs::path> resolve_record_path(const fs::path& job_dir, const std::optional<std::string>& record_path) {
  if (!record_path) return std::nullopt;
  // The checked helper refuses roots, "..", empty parts and NUL; "." parts are dropped first,
  // as they name nothing (an empty part stays and is refused).
  std::string text;
  // A flag rather than a test for empty `text`, because a leading empty part leaves `text` empty
  // and must still be followed by a slash: "/a" stays "/a" and "a//b" stays "a//b" for the helper
  // to refuse, while "./a/./b.pdf" becomes "a/b.pdf".
  bool first = true;
  std::string_view rest = *record_path;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part != ".") {
      if (!first) text += '/';
      text += part;
      first = false;
    }
    // This test must come before the advance: npos + 1 is 0, so the last part would be read again
    // without end.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto relative = jobs::safe_relative_path(text);
  if (!relative) return std::nullopt;
  fs::path resolved = job_dir / *relative;
  // The text check above knows nothing of links on disk; this one follows them.
  if (!paths::resolves_within(resolved, job_dir, false).value_or(false)) return std::nullopt;
  return resolved;
}

std::expected<std::uint32_t, std::string> count_artifact_pdf_pages(const fs::path& path) {
  auto count = pdf_objects::count_pages(path);
  if (!count) return std::unexpected(fmt::format("无法读取 PDF {}: {}", path.string(), count.error()));
  return *count;
}

std::expected<void, std::string> save_translated_page_artifact(const fs::path& source, const fs::path& target,
                                                               const platform::Environment& env) {
  if (!target.has_parent_path()) return std::unexpected(std::string("译文页目标路径无父目录。"));
  std::error_code ec;
  // A folder in the way cannot be replaced by a rename; say so as the old file's replacement.
  if (fs::is_directory(target, ec)) return std::unexpected("无法替换旧译文页: " + jobs::os_error_text(EISDIR));
  // The copy is checked before it replaces the old page in one rename: readers see the old
  // file or the new one, and a short or broken copy never takes its place.
  std::optional<std::string> refused;
  files::ReplaceOptions options;
  // Returning no text lets the replacement go on, any text stops it. Both an unreadable PDF and
  // one with 0 or 2 pages are refused.
  options.check = [&](const fs::path& written) -> std::optional<std::string> {
    auto count = count_artifact_pdf_pages(written);
    if (!count) refused = "译文页 PDF 无法打开: " + count.error();
    else if (*count != 1) refused = fmt::format("译文页 PDF 页数异常: 期望 1 页，实际 {} 页。", *count);
    return refused;
  };
  auto copied = env.replace_file_with_copy(target, source, options);
  if (copied) return {};
  // Must be looked at before the step: a refused copy would otherwise be reported as a failure to
  // save the temporary file.
  if (refused) return std::unexpected(*refused);
  if (copied.error().step == files::ReplaceStep::Commit)
    return std::unexpected("无法提交译文页: " + copied.error().cause);
  return std::unexpected("无法保存译文页临时文件: " + copied.error().cause);
}

// With 5 source units, 0 translated, 5 fallbacks and no translated characters this is true. With 4
// fallbacks the sum is off, so it is false and the commit reports the mismatch. A page without
// fallbacks is never counted here.
bool page_left_untranslated(const PdfPageResult& result) {
  return result.status == PageResultStatus::Translated && result.fallback_unit_count > 0 &&
         result.translated_chars == 0 &&
         result.source_unit_count == saturating_add(result.translated_unit_count, result.fallback_unit_count);
}

namespace {

constexpr std::string_view kUntranslatedCause = "文字无法从页面取出，或译文无法使用";

// Shared by the message and by its recogniser, so the two cannot drift apart. The text after the
// number keeps page 1 from matching a message for page 12.
std::string untranslated_prefix(std::uint32_t page) { return fmt::format("第 {} 页没有任何文本被译出（", page); }

// An optional without a value equals none of these texts, so a missing reason falls through to the
// general cause just as an unknown one does.
std::string_view untranslated_cause(const std::optional<std::string>& reason) {
  if (reason == "text-not-found") return "页面文字层的大部分文字没有被取出";
  if (reason == "units-fell-back") return "大部分文本的译文无法放回页面";
  if (reason == "unreachable-text") return "文字绘制在表单对象中，无法替换";
  return kUntranslatedCause;
}

}  // namespace

std::string page_left_untranslated_message(const PdfPageResult& result) {
  std::string cause(untranslated_cause(result.untranslated_reason));
  if (result.untranslated_detail && !result.untranslated_detail->empty()) cause += "：" + *result.untranslated_detail;
  return untranslated_prefix(result.page_number) + cause + "），页面保留原文。";
}

// Only the start is compared, so the message is recognised whatever its cause, and also after
// record_page_failure has added its closing sentence. Changing the prefix text would leave errors
// in already saved records unrecognised.
bool is_page_left_untranslated(std::uint32_t page, std::string_view error) {
  return error.starts_with(untranslated_prefix(page));
}

std::expected<PageCommitOutcome, std::string> commit_pdf_page_result(const fs::path& job_dir,
                                                                     PdfPageTranslationState& state,
                                                                     const LangKey& lang, std::string_view run_id,
                                                                     const PdfPageResult& result,
                                                                     const jobs::StoreEnvironment& env) {
  const std::uint32_t page = result.page_number;
  if (result.status == PageResultStatus::Failed) {
    if (result.error) return std::unexpected(*result.error);
    return std::unexpected(fmt::format("PDF 第 {} 页 engine render failed。", page));
  }
  if (result.status == PageResultStatus::NoText) {
    // The order matters: record_page_outcome sets the kind to Translated and the next call changes
    // it to NoText. The page counts as translated but has no path, so lookups find no file for it.
    record_page_outcome(state, page, PageStatus::Translated, std::nullopt, std::nullopt, run_id, env.env());
    set_page_unit_stats(state, page, PageResultKind::NoText, result.source_unit_count, result.translated_unit_count,
                        result.fallback_unit_count, result.source_chars, result.translated_chars);
    return PageCommitOutcome{std::nullopt, PageResultKind::NoText, std::nullopt};
  }
  if (result.status != PageResultStatus::Translated) {
    return std::unexpected(fmt::format("PDF 第 {} 页返回未知 PageResult 状态 `{}`。", page, result.status.text()));
  }
  // A source count of 0 skips the comparison. Otherwise the units must split without remainder, as
  // 12 into 10 translated and 2 fallbacks.
  if (result.source_unit_count != 0 &&
      result.source_unit_count != saturating_add(result.translated_unit_count, result.fallback_unit_count)) {
    return std::unexpected(fmt::format("PDF 第 {} 页渲染单元数量不一致：期望 {}，译文 {}，原文回退 {}。", page,
                                       result.source_unit_count, result.translated_unit_count,
                                       result.fallback_unit_count));
  }
  // Each unusable translation must have fallen back to the source: 2 empty and 1 mismatched need
  // at least 3 fallbacks. Widening first keeps the sum from wrapping.
  if (static_cast<std::uint64_t>(result.empty_translation_count) + result.placeholder_mismatch_count >
      result.fallback_unit_count) {
    return std::unexpected(fmt::format("PDF 第 {} 页报告了未回退的无效译文单元。", page));
  }
  if (!result.artifact_path || unicode::trim(*result.artifact_path).empty()) {
    return std::unexpected(fmt::format("PDF 第 {} 页已标记 translated，但缺少单页 artifact。", page));
  }
  const fs::path artifact(*result.artifact_path);
  // The folder check below would refuse a missing file too, but with a text about the wrong
  // folder.
  if (!is_existing_regular_file(artifact)) {
    return std::unexpected(fmt::format("PDF 第 {} 页 artifact 不存在或不可读: {}", page, *result.artifact_path));
  }
  if (!inside_run_chunk(job_dir, run_id, artifact)) {
    return std::unexpected(
        fmt::format("PDF 第 {} 页 artifact 不在本次运行的输出目录中: {}", page, *result.artifact_path));
  }
  const std::string record_path = translated_page_rel_path(lang, page);
  const fs::path target = job_dir / record_path;
  {
    // The inner scope lets go of the lock once the file is in place. Being recursive, it may
    // already be held by a caller that covers its whole load, change and save.
    auto lock = lock_page_state(env.tables, job_dir, lang);
    if (std::error_code made = jobs::create_job_subfolders(job_dir, target.parent_path(), env.env())) {
      return std::unexpected("无法创建译文页目录: " + made.message());
    }
    if (auto saved = save_translated_page_artifact(artifact, target, env.env()); !saved)
      return std::unexpected(saved.error());
  }
  std::error_code ec;
  std::optional<std::uint64_t> size;
  // The size on disk is preferred; the engine's figure serves only when the file size cannot be
  // read.
  if (auto bytes = fs::file_size(target, ec); !ec) size = bytes;
  if (!size) size = result.artifact_bytes;
  if (!size) return std::unexpected(fmt::format("PDF 第 {} 页 artifact 已提交但无法读取文件大小。", page));

  // This call comes first because the two setters after it do nothing for a page without a record,
  // and because it would overwrite the kind they refine.
  record_page_outcome(state, page, PageStatus::Translated, record_path, std::nullopt, run_id, env.env());
  const PageResultKind kind = result.fallback_unit_count > 0 ? PageResultKind::Partial : PageResultKind::Translated;
  set_page_unit_stats(state, page, kind, result.source_unit_count, result.translated_unit_count,
                      result.fallback_unit_count, result.source_chars, result.translated_chars);
  set_page_artifact_compression(state, page, ArtifactCompression::Fast, size, std::nullopt);
  return PageCommitOutcome{size, kind, record_path};
}

// For "page-0003.pdf" the name ".page-0003.pdf.1.precompress.bak" matches; the page file itself
// does not, as it lacks the leading dot.
bool is_compression_leftover_of(std::string_view name, std::string_view page_file_name) {
  const std::string prefix = "." + std::string(page_file_name) + ".";
  if (!name.starts_with(prefix)) return false;
  return name.find(".compressing.tmp.pdf") != std::string_view::npos ||
         name.find(".precompress.bak") != std::string_view::npos;
}

void clear_page_artifacts(const fs::path& job_dir, PdfPageTranslationState& state, const LangKey& lang,
                          std::uint32_t page_number, const jobs::StoreEnvironment& env) {
  auto lock = lock_page_state(env.tables, job_dir, lang);
  remove_inside_quietly(job_dir, job_dir / translated_page_rel_path(lang, page_number));
  remove_inside_quietly(job_dir, job_dir / legacy_lang_page_rel_path(lang, page_number));
  remove_inside_quietly(job_dir, job_dir / legacy_page_rel_path(page_number));
  // The recorded path has to be read before the last step wipes it. Plain removal is enough, since
  // resolve_record_path has already confined the path to the job folder.
  if (const PdfPageTranslation* record = find_page(state, page_number)) {
    if (auto recorded = resolve_record_path(job_dir, record->translated_pdf_path)) remove_quietly(*recorded);
  }
  const fs::path folder = job_dir / kTranslatedPagesDirName / lang.key();
  const std::string page_name = page_file_name(page_number);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec && paths::resolves_within(folder, job_dir, false).value_or(false)) {
    // Stepping with `ec` avoids the exception that ++ could throw; on an error the iterator
    // becomes the end and the loop stops.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (unicode::is_valid_utf8(name) && is_compression_leftover_of(name, page_name)) remove_quietly(it->path());
      if (ec) break;
    }
  }
  record_page_outcome(state, page_number, PageStatus::Pending, std::nullopt, std::nullopt, std::nullopt, env.env());
}

// The path test is needed beside the status: a page without text is translated but has no file.
bool holds_page_artifact(const PdfPageTranslation& record) {
  return (record.status == PageStatus::Translated || record.status == PageStatus::Failed) &&
         record.translated_pdf_path.has_value();
}

bool record_page_failure(const fs::path& job_dir, PdfPageTranslationState& state, const LangKey& lang,
                         std::uint32_t page_number, std::string message, std::string_view run_id,
                         const platform::Environment& env) {
  // The pointer stays valid for the changes below, as the branch that may add a record to the
  // vector returns.
  PdfPageTranslation* record = find_page(state, page_number);
  if (!record || !find_translated_page_artifact(job_dir, state.pages, lang, page_number)) {
    record_page_outcome(state, page_number, PageStatus::Failed, std::nullopt, std::move(message), std::string(run_id),
                        env);
    return false;
  }
  // Written field by field because record_page_outcome without a path would drop the path, counts
  // and version being kept. A second failure comes through here again, since a failed record with
  // a path still holds an artifact, and its error replaces the earlier one.
  record->status = PageStatus::Failed;
  record->result_kind = PageResultKind::Failed;
  record->error = std::move(message) + " " + std::string(kKeptEarlierPageText);
  record->updated_at = env.unix_ms_text();
  record->last_run_id = std::string(run_id);
  return true;
}

std::optional<fs::path> find_translated_page_artifact(const fs::path& job_dir,
                                                      std::span<const PdfPageTranslation> pages, const LangKey& lang,
                                                      std::uint32_t page_number) {
  const PdfPageTranslation* record = nullptr;
  for (const PdfPageTranslation& page : pages) {
    if (page.page_number == page_number) {
      record = &page;
      break;
    }
  }
  // Files lying in the page folders are not enough: without a record that stands for one, as for a
  // pending page, nothing is returned.
  if (!record || !holds_page_artifact(*record)) return std::nullopt;
  std::vector<fs::path> candidates;
  if (auto recorded = resolve_record_path(job_dir, record->translated_pdf_path)) candidates.push_back(*recorded);
  candidates.push_back(job_dir / translated_page_rel_path(lang, page_number));
  candidates.push_back(job_dir / legacy_translated_page_rel_path(page_number));
  candidates.push_back(job_dir / legacy_lang_page_rel_path(lang, page_number));
  candidates.push_back(job_dir / legacy_page_rel_path(page_number));
  // A candidate that is missing or leads out of the job folder is passed over, so a stale record
  // path still falls back to the standard places.
  for (const fs::path& candidate : candidates) {
    if (is_job_page_file(job_dir, candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace velmora::pdf_pages
