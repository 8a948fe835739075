/*
 * Cleans a typed name into a .txt file name and creates a text job that has one source file entry
 * but no blocks or segments. The name is trimmed, stripped of its suffix, freed of unsafe
 * characters, collapsed and cut, in that order, because replaced characters turn into spaces that
 * the collapsing step must still see. The records are then filled in memory and handed to
 * create_text_job together with an empty text, and its error goes back to the caller unchanged.
 */
#include "velmora_jobs/import/blank_document.h"

#include "platform/unicode.h"
#include "velmora_jobs/import/import_common.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/segmenter/segmenter.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {

namespace {

constexpr std::size_t kBlankNameLimit = 80;

bool is_unsafe_name_char(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|': return true;
    default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

}  // namespace

std::string replace_unsafe_name_chars(std::string_view name) {
  std::string out;
  for (std::size_t pos = 0; pos < name.size();) {
    unicode::Decoded d = unicode::decode_next(name, pos);
    // The scalar is tested only when decoding succeeded; bytes that do not decode are copied as
    // they are.
    if (d.valid && is_unsafe_name_char(d.scalar)) {
      out += ' ';
    } else {
      out.append(name.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

std::string clean_blank_document_name(std::string_view filename) {
  // The suffix match is case-sensitive: "a.txt.txt" becomes "a", while "a.TXT" keeps its ending
  // and comes out as "a.TXT.txt".
  std::string_view text = unicode::trim(filename);
  while (text.size() >= 4 && text.substr(text.size() - 4) == ".txt") text.remove_suffix(4);
  text = unicode::trim(text);
  const std::string spaced = replace_unsafe_name_chars(text);

  // Collapse runs of white space into one space, which also trims both ends.
  std::string collapsed;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < spaced.size();) {
    unicode::Decoded d = unicode::decode_next(spaced, pos);
    if (d.valid && unicode::is_white_space(d.scalar)) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing runs are never written: "  a   b " gives "a b".
      pending_space = !collapsed.empty();
    } else {
      if (pending_space) collapsed += ' ';
      pending_space = false;
      collapsed.append(spaced, pos, d.length);
    }
    pos += d.length;
  }

  std::string name;
  std::size_t count = 0;
  // The limit counts decoded characters, not bytes, so 80 Chinese characters (240 bytes) fit and
  // none is cut in half. The suffix comes on top, for at most 84.
  for (std::size_t pos = 0; pos < collapsed.size() && count < kBlankNameLimit; ++count) {
    unicode::Decoded d = unicode::decode_next(collapsed, pos);
    name.append(collapsed, pos, d.length);
    pos += d.length;
  }
  if (name.empty()) name = "未命名文档";
  return name + ".txt";
}

std::expected<VelmoraJobBundle, std::string> create_blank_txt_document(const std::filesystem::path& jobs_dir,
                                                                       std::string_view filename,
                                                                       const StoreEnvironment& env) {
  JobIdStamp stamp = new_job_id_stamp_for_slug("txt", env);
  const std::string name = clean_blank_document_name(filename);

  VelmoraJobBundle bundle;
  VelmoraDocument& doc = bundle.document;
  doc.id = "document-" + stamp.id;
  doc.filename = name;
  doc.format = "txt";
  doc.source_lang = std::string(kDefaultSourceLang);
  doc.target_lang = std::string(kDefaultTargetLang);
  doc.files.push_back(new_source_file(kDefaultFileId, name, name, "txt", {}));
  doc.extraction_status = "done";

  VelmoraJobSummary& job = bundle.job;
  job.id = stamp.id;
  job.filename = name;
  job.format = "txt";
  job.source_filename = name;
  job.source_kind = std::string(kSourceKindFile);
  job.created_at = stamp.millis;
  job.updated_at = stamp.millis;
  job.target_lang = std::string(kDefaultTargetLang);

  // With no segments there is nothing to translate, so the status is set to completed by hand and
  // the counts to zero.
  refresh_source_file_stats(doc, bundle.segments);
  job.status = std::string(kJobCompleted);
  job.segment_count = job.completed_segments = job.failed_segments = 0;
  refresh_summary_source_files(job, doc);
  if (auto written = create_text_job(jobs_dir, bundle, "", env); !written) return std::unexpected(written.error());
  return bundle;
}

}  // namespace velmora::jobs
