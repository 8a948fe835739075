/*
 * Creates a built-in introduction as an ordinary Markdown job under a fixed id. If the job's
 * folder exists, the stored job is loaded and returned; otherwise the embedded text is parsed,
 * wrapped in a document and summary, counted and written with its source. The fixed id is what
 * makes repeated calls reach the same job.
 */
#include "velmora_jobs/import/welcome_document.h"

#include "velmora_jobs/formats/source_format.h"
#include "velmora_jobs/import/import_common.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_loading.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {

namespace {

// Serves both as the parser's input and as the stored source, so the two agree. Editing it affects
// only jobs created afterwards, as an existing folder is loaded instead.
constexpr std::string_view kWelcomeText =
    "# 欢迎使用 Velmora\n"
    "\n"
    "Velmora 是一款专为文档翻译设计的桌面应用，支持 Markdown、TXT 和 PDF 格式，帮助你把内容顺畅地带到另一种语言。\n"
    "\n"
    "## 如何开始\n"
    "\n"
    "- 将文件**拖入窗口**，或点击「打开文件」导入文档\n"
    "- 在顶部工具栏选择**目标语言**，然后点击「翻译全部」\n"
    "- 翻译完成后，通过「导出」保存结果\n"
    "\n"
    "## 主要功能\n"
    "\n"
    "### 多格式支持\n"
    "支持导入 `.md`、`.txt` 和 `.pdf` 文件，自动识别文档结构，按段落逐一翻译。\n"
    "\n"
    "### 段落级精准翻译\n"
    "每个段落独立翻译，你可以选中任意段落**单独重新翻译**，细致打磨译文。\n"
    "\n"
    "### 双语对照\n"
    "翻译时左侧显示原文，右侧实时显示译文，方便逐段对照校对。\n"
    "\n"
    "### 本地 AI 模型\n"
    "内置 RWKV 模型在本地离线运行，无需联网，文档内容不会离开你的电脑；也可以接入外部 API，使用云端模型。\n"
    "\n"
    "### 导出灵活\n"
    "支持**仅译文**和**双语对照**两种导出方式，满足不同的使用场景。\n"
    "\n"
    "---\n"
    "\n"
    "现在就拖入一份文档，开始你的第一次翻译吧！\n";

}  // namespace

std::expected<VelmoraJobBundle, std::string> create_welcome_document(const std::filesystem::path& jobs_dir,
                                                                     const StoreEnvironment& env) {
  auto job_dir = resolve_job_dir(jobs_dir, kWelcomeJobId);
  if (!job_dir) return std::unexpected(std::move(job_dir).error());
  // The folder's existence alone decides. If loading then fails, that error is returned and the
  // job is not built anew over the stored one.
  if (path_exists(*job_dir)) return load_job_bundle(jobs_dir, kWelcomeJobId, env);

  const std::string now = env.env().unix_ms_text();
  const std::string document_id = "document-" + std::string(kWelcomeJobId);
  auto parsed = parse_source(SourceFormat::Markdown, document_id, kWelcomeText);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  assign_file_id(parsed->blocks, parsed->segments, kDefaultFileId);

  VelmoraJobBundle bundle;
  VelmoraDocument& doc = bundle.document;
  doc.id = document_id;
  doc.filename = std::string(kWelcomeFileName);
  doc.format = "markdown";
  // Set outright rather than from the defaults, because the text is Chinese whatever the default
  // source language is.
  doc.source_lang = "zh-CN";
  doc.target_lang = "en";
  // new_source_file fills in the default languages, so they are overwritten below to match the
  // document. The block ids are collected here, before the blocks are moved.
  VelmoraSourceFile file = new_source_file(kDefaultFileId, kWelcomeFileName, kWelcomeFileName, "markdown",
                                           collect_block_ids(parsed->blocks));
  file.source_lang = "zh-CN";
  file.target_lang = "en";
  doc.files.push_back(std::move(file));
  doc.blocks = std::move(parsed->blocks);
  doc.extraction_status = "done";
  bundle.segments = std::move(parsed->segments);

  VelmoraJobSummary& job = bundle.job;
  job.id = std::string(kWelcomeJobId);
  job.filename = std::string(kWelcomeFileName);
  job.format = "markdown";
  // source_path is not set: the text comes from the program, not from a file on disk.
  job.source_filename = std::string(kWelcomeFileName);
  job.source_kind = std::string(kSourceKindFile);
  job.created_at = now;
  job.updated_at = now;
  job.target_lang = "en";

  // The file records are counted before the summary's list is refreshed from them, and both come
  // before the write so that the stored job carries the counts.
  refresh_source_file_stats(doc, bundle.segments);
  recount_job_summary(job, bundle.segments);
  refresh_summary_source_files(job, doc);
  if (auto written = create_text_job(jobs_dir, bundle, kWelcomeText, env); !written)
    return std::unexpected(written.error());
  return bundle;
}

}  // namespace velmora::jobs
