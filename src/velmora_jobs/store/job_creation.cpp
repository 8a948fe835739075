#include "velmora_jobs/store/job_creation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>

#include "platform/huge_pages.h"
#include "platform/parallel.h"
#include "platform/try.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/job_staging.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/records/job_index.h"
#include "velmora_jobs/records/revision.h"
#include "velmora_jobs/records/translation_file.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

// Where the pieces of document.json and segments.json also go as they are written.
struct RecordTees {
  PieceTee document, segments;
};

// Pretty JSON text made compact as it comes, piece by piece: the pretty writer's line breaks,
// indentation and the space after each colon are all the white space it puts outside strings,
// so dropping them there gives the compact writer's bytes. Strings are copied as they are.
class Compactor {
 public:
  explicit Compactor(std::string& out) : out_(out) {}
  void put(std::string_view piece) {
    // The compact text is never longer than the pretty one: written in place, byte by byte
    // between strings, each string in one copy.
    const std::size_t at = out_.size();
    if (at + piece.size() > out_.capacity()) out_.reserve(std::max(at + piece.size(), 2 * out_.capacity()));
    out_.resize_and_overwrite(at + piece.size(), [&](char* base, std::size_t) {
      char* w = base + at;
      const char* p = piece.data();
      const char* const end = p + piece.size();
      while (p < end) {
        if (in_string_) {
          const char* close = string_end(p, end);
          const char* stop = close == nullptr ? end : close + 1;
          std::memcpy(w, p, static_cast<std::size_t>(stop - p));
          w += stop - p;
          p = stop;
          in_string_ = close == nullptr;
          continue;
        }
        for (; p < end; ++p) {
          const char c = *p;
          if (c == '\n') {
            // A line break and the next line's indentation, skipped eight spaces at a time.
            constexpr std::uint64_t kSpaces = 0x2020202020202020ull;
            std::uint64_t word = 0;
            while (end - p > 8 && (std::memcpy(&word, p + 1, 8), word == kSpaces)) p += 8;
            while (p + 1 < end && p[1] == ' ') ++p;
            continue;
          }
          *w = c;
          w += c != ' ';
          if (c == '"') {
            ++p;
            in_string_ = true;
            backslashes_ = 0;
            break;
          }
        }
      }
      return static_cast<std::size_t>(w - base);
    });
  }

 private:
  // The quotation mark that ends the string [p, end) is in, or null (with the backslashes that
  // end the piece counted, for a mark at the start of the next).
  const char* string_end(const char* p, const char* end) {
    for (const char* q = p;; ++q) {
      q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
      if (q == nullptr) break;
      std::size_t run = 0;
      const char* b = q;
      while (b > p && b[-1] == '\\') --b, ++run;
      if (b == p) run += backslashes_;
      if (run % 2 == 0) return q;
    }
    std::size_t run = 0;
    const char* b = end;
    while (b > p && b[-1] == '\\') --b, ++run;
    backslashes_ = b == p ? backslashes_ + run : run;
    return nullptr;
  }

  std::string& out_;
  bool in_string_ = false;
  std::size_t backslashes_ = 0;  // ending the string's text so far
};

std::expected<void, std::string> write_source_cache(const fs::path& job_dir, std::span<const SourceCacheEntry> sources,
                                                    const StoreEnvironment& env) {
  std::error_code ec;
  for (const SourceCacheEntry& entry : sources) {
    auto relative = safe_relative_path(entry.name);
    if (!relative) return std::unexpected(std::move(relative).error());
    fs::path target = sources.size() == 1 ? job_dir / *relative : job_dir / kSourcesDirName / *relative;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("无法创建源文件缓存目录: " + ec.message());
    // Replaced through a temporary file too: a rewrite of an existing job (text editing) must
    // never leave half a source behind.
    auto written = replace_file_contents(target, entry.content, env.env());
    if (!written) return std::unexpected("无法写入源文件缓存: " + written.error().cause);
  }
  return {};
}

// `side_by_side` for a folder nobody sees yet (a new job's staging folder, dropped whole on any
// failure): its files are written at the same time, each waiting on its own flush to disk, and
// the first failure in the usual order is the answer. An existing job's files are rewritten one
// after another, stopping at the first failure.
std::expected<void, std::string> write_job_files(const fs::path& job_dir, const VelmoraJobBundle& bundle,
                                                 std::span<const SourceCacheEntry> sources, const StoreEnvironment& env,
                                                 bool side_by_side, const RecordTees* tees) {
  std::error_code ec;
  fs::create_directories(job_dir / kExportsDirName, ec);
  if (ec) return std::unexpected("无法创建项目目录: " + ec.message());

  const std::function<std::expected<void, std::string>()> steps[] = {
      [&] { return write_source_cache(job_dir, sources, env); },
      [&] {
        if (tees == nullptr) return write_document_json(job_dir / kDocumentFileName, bundle.document, env);
        return write_document_json(job_dir / kDocumentFileName, bundle.document, env, tees->document);
      },
      [&] {
        if (tees == nullptr) return write_segments_json(job_dir / kSegmentsFileName, bundle.segments, env);
        return write_segments_json(job_dir / kSegmentsFileName, bundle.segments, env, tees->segments);
      },
      [&]() -> std::expected<void, std::string> {
        if (auto r = write_revisions_json(job_dir / kRevisionsFileName, bundle.translation_revisions, env.env()); !r)
          return r;
        return write_translation_files(job_dir, bundle.translation_files, env);
      }};
  constexpr std::size_t kSteps = std::size(steps);
  if (!side_by_side) {
    for (const auto& step : steps) {
      if (auto r = step(); !r) return r;
    }
    return {};
  }
  std::expected<void, std::string> outcomes[kSteps];
  platform::run_in_parallel(kSteps, {.max_threads = kSteps}, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) outcomes[i] = steps[i]();
  });
  for (auto& outcome : outcomes) {
    if (!outcome) return std::move(outcome);
  }
  return {};
}

std::expected<void, std::string> write_new_job(const fs::path& jobs_dir, const VelmoraJobBundle& bundle,
                                               std::span<const SourceCacheEntry> sources, const StoreEnvironment& env,
                                               const RecordTees* tees) {
  VELMORA_TRY_ASSIGN(fs::path job_dir, resolve_job_dir(jobs_dir, bundle.job.id));
  // A new job is built under a staging name and renamed into place before its summary is saved.
  return build_job_folder(
      jobs_dir, job_dir, bundle.job,
      [&](const fs::path& folder) { return write_job_files(folder, bundle, sources, env, folder != job_dir, tees); },
      env);
}

SourceCacheEntry text_source_entry(const VelmoraJobBundle& bundle, std::string_view source_text) {
  return {bundle.document.format == "markdown" ? "source.md" : "source.txt", std::string(source_text)};
}

}  // namespace

std::expected<void, std::string> write_new_job(const fs::path& jobs_dir, const VelmoraJobBundle& bundle,
                                               std::span<const SourceCacheEntry> sources, const StoreEnvironment& env) {
  return write_new_job(jobs_dir, bundle, sources, env, nullptr);
}

std::expected<void, std::string> create_text_job(const fs::path& jobs_dir, const VelmoraJobBundle& bundle,
                                                 std::string_view source_text, const StoreEnvironment& env) {
  const SourceCacheEntry entry = text_source_entry(bundle, source_text);
  return write_new_job(jobs_dir, bundle, std::span<const SourceCacheEntry>(&entry, 1), env, nullptr);
}

std::expected<void, std::string> create_text_job_answering(const fs::path& jobs_dir, const VelmoraJobBundle& bundle,
                                                           std::string_view source_text, const StoreEnvironment& env,
                                                           std::string& answer, std::size_t answer_room) {
  // The bundle's fields in their order, as its compact writer puts them; the document's text
  // goes straight into the answer, the segments' beside it until the document's is done.
  answer.clear();
  huge_pages::reserve(answer, answer_room);
  answer += "{\"schemaVersion\":";
  answer += std::to_string(bundle.schema_version);
  answer += ",\"job\":";
  serialize_job_summary(answer, bundle.job, json::Style::Compact);
  answer += ",\"document\":";
  std::string segments;
  segments.reserve(answer_room / 3);
  Compactor document_text(answer), segments_text(segments);
  const RecordTees tees{[&](std::string_view piece) { document_text.put(piece); },
                        [&](std::string_view piece) { segments_text.put(piece); }};
  const SourceCacheEntry entry = text_source_entry(bundle, source_text);
  VELMORA_TRY(write_new_job(jobs_dir, bundle, std::span<const SourceCacheEntry>(&entry, 1), env, &tees));
  answer += ",\"segments\":";
  answer += segments;
  answer += ",\"translationFiles\":";
  serialize_translation_files(answer, bundle.translation_files, json::Style::Compact);
  answer += ",\"translationRevisions\":";
  serialize_revisions(answer, bundle.translation_revisions, json::Style::Compact);
  answer += '}';
  return {};
}

std::vector<VelmoraSourceFile> default_source_files(const VelmoraDocument& document) {
  if (!document.files.empty()) return document.files;
  return {default_source_file(document)};
}

void ensure_default_source_file(VelmoraDocument& document) {
  if (document.files.empty()) document.files.push_back(default_source_file(document));
}

json::StringList collect_block_ids(std::span<const VelmoraBlock> blocks) {
  // Straight into the list's shared bytes: no string a block on the way.
  json::StringList ids;
  if (blocks.empty()) return ids;
  std::size_t bytes = 0;
  for (const VelmoraBlock& b : blocks) bytes += b.id.size();
  ids.push_back(blocks.front().id);
  ids.reserve(blocks.size() - 1, bytes - blocks.front().id.size());
  for (const VelmoraBlock& b : blocks.subspan(1)) ids.push_back(b.id);
  return ids;
}

}  // namespace velmora::jobs
