// pdf_pages_cache.h: what the PDF pages learn of a job's files and keep between commands while
// the files' marks say they are unchanged: each source's page count and fingerprint
// (pdf_job.h), and each job's state as its last repair left it, with that repair's result
// (repair.h). Both are only caches: a lost entry costs one more look at the files.
//
// Each table is defined beside the code that uses it and takes its own lock, so the object may
// be used from any thread; those locks rank after every path lock. The tables are handed out
// only through the app's own (non-const) object.
#pragma once

#include <memory>

namespace velmora::pdf_pages {

class PdfPagesCache {
 public:
  // Nothing kept.
  PdfPagesCache();
  PdfPagesCache(const PdfPagesCache&) = delete;
  PdfPagesCache& operator=(const PdfPagesCache&) = delete;

  struct SourceFacts;   // pdf_job.cpp: each source's page count and fingerprint, by its mark
  struct RepairStamps;  // repair.cpp: each job's state as its last repair left it

  SourceFacts& source_facts() { return *source_facts_; }
  RepairStamps& repair_stamps() { return *repair_stamps_; }

 private:
  // Each defined beside its table.
  static std::shared_ptr<SourceFacts> make_source_facts();
  static std::shared_ptr<RepairStamps> make_repair_stamps();

  const std::shared_ptr<SourceFacts> source_facts_;
  const std::shared_ptr<RepairStamps> repair_stamps_;
};

}  // namespace velmora::pdf_pages
