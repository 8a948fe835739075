// pdf_pages_tables.h: what the PDF pages keep in memory between commands, held by one object
// the app builds and registers under kPdfPagesTablesState (a test's app builds its own).
//
// The composition of two owners, each with its own lock rule: what is learned of the jobs'
// files (pdf_pages_cache.h) and the run folders of the runs that are starting
// (pdf_run_holds.h); and the once-per-app resumption of the page compressions a former run
// left (repair.cpp). Usable from any thread.
#pragma once

#include <mutex>

#include "commands/state_store.h"
#include "pdf_pages/pdf_pages_cache.h"
#include "pdf_pages/pdf_run_holds.h"

namespace velmora::pdf_pages {

class PdfPagesTables {
 public:
  // Nothing kept or held.
  PdfPagesTables() = default;
  PdfPagesTables(const PdfPagesTables&) = delete;
  PdfPagesTables& operator=(const PdfPagesTables&) = delete;

  PdfPagesCache& cache() { return cache_; }
  const PdfRunHolds& run_holds() const { return run_holds_; }
  std::once_flag& compressions_resumed() { return compressions_resumed_; }

 private:
  PdfPagesCache cache_;
  PdfRunHolds run_holds_;
  std::once_flag compressions_resumed_;
};

inline constexpr commands::StateKey<PdfPagesTables> kPdfPagesTablesState{"PdfPagesTables"};

}  // namespace velmora::pdf_pages
