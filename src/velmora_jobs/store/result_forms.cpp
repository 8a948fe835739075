#include "velmora_jobs/store/result_forms.h"

#include <unordered_map>

#include "platform/huge_pages.h"
#include "platform/json/writer.h"
#include "platform/mutex.h"
#include "platform/parallel.h"
#include "platform/thread_annotations.h"

namespace velmora::jobs {

// The last list's text and where each of its summaries' texts lies in it.
struct ListingCache::ListText {
  struct Piece {
    VelmoraJobSummary summary;
    std::size_t begin = 0, size = 0;
  };
  platform::Mutex mutex;
  std::shared_ptr<const std::string> text GUARDED_BY(mutex);
  std::unordered_map<std::string, Piece> by_id GUARDED_BY(mutex);
};

std::shared_ptr<ListingCache::ListText> ListingCache::make_list_text() { return std::make_shared<ListText>(); }

namespace {

// About the bytes of the list's text, from above (a text grown by doubling from empty is copied
// over and over), with a little to spare: the room is populated whole.
std::size_t room_for(std::span<const VelmoraJobSummary> summaries) {
  std::size_t bytes = 2;
  for (const VelmoraJobSummary& s : summaries) {
    bytes += 1024 + s.id.size() + s.filename.size() + s.source_filename.size() +
             (s.source_path ? s.source_path->size() : 0) + (s.last_error ? s.last_error->size() : 0);
    for (const VelmoraSourceFile& f : s.source_files) {
      bytes += 512 + f.filename.size() + f.relative_path.size() + f.block_ids.bytes() + 3 * f.block_ids.size();
    }
  }
  return bytes;
}

}  // namespace

std::shared_ptr<const std::string> job_list_json(const StoreTables& tables,
                                                 std::span<const VelmoraJobSummary> summaries) {
  ListingCache::ListText* last = tables.listing().list_text_.get();
  platform::MutexLock lock(last->mutex);
  auto text = std::make_shared<std::string>();
  // Populated up front: a large list's text is written whole, and its pages would otherwise
  // come one fault at a time. The kernel zeroes each fresh page first, which is much of a first
  // listing's time, so the room's pieces are populated side by side. No huge-page advice: where
  // the kernel compacts memory for advised regions on demand, a start behind a full page cache
  // stalled for hundreds of milliseconds getting them.
  const std::size_t room = room_for(summaries);
  text->reserve(room);
  char* const data = text->data();
  platform::run_in_parallel(
      room, {.min_range = std::size_t{16} << 20, .granule = std::size_t{2} << 20},
      [&](std::size_t begin, std::size_t end) { huge_pages::populate(data + begin, end - begin); });
  decltype(last->by_id) kept;
  kept.reserve(summaries.size());
  *text += '[';
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const VelmoraJobSummary& summary = summaries[i];
    if (i > 0) *text += ',';
    const std::size_t begin = text->size();
    auto it = last->by_id.find(summary.id);
    if (it != last->by_id.end() && it->second.summary == summary) {
      text->append(*last->text, it->second.begin, it->second.size);
      it->second.begin = begin;
      kept.insert_or_assign(summary.id, std::move(it->second));
      last->by_id.erase(it);
      continue;
    }
    serialize_job_summary(*text, summary, json::Style::Compact);
    kept.insert_or_assign(summary.id, ListingCache::ListText::Piece{summary, begin, text->size() - begin});
  }
  *text += ']';
  last->text = text;
  last->by_id = std::move(kept);
  return text;
}

void append_job_list_json(std::string& out, const StoreTables& tables, std::span<const VelmoraJobSummary> summaries) {
  out += *job_list_json(tables, summaries);
}

void serialize_delete_job_result(std::string& out, const StoreTables& tables, const DeleteJobResult& result) {
  out += "{\"jobs\":";
  append_job_list_json(out, tables, result.jobs);
  out += ",\"cleanupStatus\":";
  json::append_escaped(out, result.cleanup_status);
  out += ",\"warning\":";
  if (result.warning) json::append_escaped(out, *result.warning);
  else out += "null";
  out += '}';
}

void serialize_export_job_file_result(std::string& out, const ExportJobFileResult& result) {
  json::Writer writer(out, json::Style::Compact);
  json::Codec<ExportJobFileResult>::write(writer, result);
}

}  // namespace velmora::jobs
