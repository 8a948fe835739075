/*
 * Replaces the text of a stored TXT job and rebuilds what derives from it. The stored job is
 * opened, the file's old blocks and segments give way to freshly parsed ones, the whole document
 * is renumbered, and the summary is recounted before everything is written together with the new
 * text. Blocks and segments are matched to their file by file id.
 */
#include "velmora_jobs/import/txt_editing.h"

#include <algorithm>

#include "platform/try.h"
#include "platform/unicode.h"
#include "velmora_jobs/formats/source_format.h"
#include "velmora_jobs/import/import_common.h"
#include "velmora_jobs/segmenter/segmenter.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_opening.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {

namespace {

// A block without a file id counts as part of the default file, so such records are still found
// when that file is edited.
std::string_view block_file_id(const VelmoraBlock& block) {
  return block.file_id ? std::string_view(*block.file_id) : kDefaultFileId;
}

}  // namespace

std::expected<void, std::string> replace_txt_file_source(VelmoraDocument& document, std::vector<Segment>& segments,
                                                         std::string_view file_id, std::string_view contents) {
  auto file = std::find_if(document.files.begin(), document.files.end(),
                           [&](const VelmoraSourceFile& f) { return f.id == file_id; });
  if (file == document.files.end()) return std::unexpected(std::string("当前文件不存在，无法编辑原文。"));
  if (file->format != "txt") return std::unexpected(std::string("只有 TXT 文件支持直接编辑原文。"));
  if (contents.size() > kTextImportLimitBytes) {
    return std::unexpected(std::string("文本超过 5 MB，当前原型暂不保存超长文本。"));
  }
  std::erase_if(document.blocks, [&](const VelmoraBlock& b) { return block_file_id(b) == file_id; });
  std::erase_if(segments, [&](const Segment& s) { return segment_file_id(s) == file_id; });

  ParsedSource parsed;
  // Text of nothing but whitespace skips the parser and leaves the file with no blocks or
  // segments; emptying a document is therefore allowed here, while a folder import without
  // segments is refused.
  if (!unicode::trim(contents).empty()) {
    auto result = parse_source(SourceFormat::Txt, document.id + "-" + std::string(file_id), contents);
    if (!result) return std::unexpected(std::move(result).error());
    parsed = std::move(*result);
  }
  assign_file_id(parsed.blocks, parsed.segments, file_id);
  std::move(parsed.blocks.begin(), parsed.blocks.end(), std::back_inserter(document.blocks));
  std::move(parsed.segments.begin(), parsed.segments.end(), std::back_inserter(segments));
  // The new items were appended at the end with the parser's own ids, so numbering starts again at
  // 1 over the full lists.
  std::uint64_t next_block = 1, next_segment = 1;
  renumber_blocks(document.blocks, segments, next_block, next_segment);

  // Built only after the renumbering, since ids collected earlier would no longer match the
  // blocks.
  file->block_ids.clear();
  for (const VelmoraBlock& b : document.blocks) {
    if (block_file_id(b) == file_id) file->block_ids.push_back(b.id);
  }
  refresh_source_file_stats(document, segments);
  return {};
}

std::expected<VelmoraJobBundle, std::string> update_txt_source_in_job(const std::filesystem::path& jobs_dir,
                                                                      std::string_view job_id, std::string_view file_id,
                                                                      std::string_view contents,
                                                                      const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(OpenedJob job, open_job_for_change(jobs_dir, job_id, "项目不存在，无法编辑原文。", env));
  // Stops before the replacement, so a job with several files is left as it was.
  if (job.document.files.size() != 1) return std::unexpected(std::string("当前只支持编辑单文件 TXT 文档。"));
  VELMORA_TRY(replace_txt_file_source(job.document, job.segments, file_id, contents));

  VelmoraJobBundle bundle;
  bundle.job = std::move(job.summary);
  // Counts from job.segments, so it must run before they are moved into the bundle below.
  recount_job_summary(bundle.job, job.segments);
  refresh_summary_source_files(bundle.job, job.document);
  bundle.job.updated_at = env.env().unix_ms_text();
  // The summary is the stored one, so created_at stays as it was, while an error recorded against
  // the old text is dropped.
  bundle.job.last_error.reset();
  bundle.document = std::move(job.document);
  bundle.segments = std::move(job.segments);
  VELMORA_TRY(create_text_job(jobs_dir, bundle, contents, env));
  return bundle;
}

}  // namespace velmora::jobs
