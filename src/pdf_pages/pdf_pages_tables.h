// pdf_pages_tables.h: what the PDF pages keep in memory between commands, held by one object
// the app builds and registers under kPdfPagesTablesState (a test's app builds its own).
// Each table is defined in the file that uses it and takes its own lock: usable from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "commands/state_store.h"

namespace velmora::pdf_pages {

class PdfPagesTables {
 public:
  // Every table empty.
  PdfPagesTables();
  PdfPagesTables(const PdfPagesTables&) = delete;
  PdfPagesTables& operator=(const PdfPagesTables&) = delete;

  struct SourceFacts;   // pdf_job.cpp: each source's page count and fingerprint, by its mark
  struct RepairStamps;  // repair.cpp: each job's state as its last repair left it
  struct ScratchHolds;  // artifact_migration.cpp: the run folders of runs that are starting

  SourceFacts& source_facts() const { return *source_facts_; }
  RepairStamps& repair_stamps() const { return *repair_stamps_; }
  // Shared: a hold keeps the table it is in.
  const std::shared_ptr<ScratchHolds>& scratch_holds() const { return scratch_holds_; }

  // The page compressions a former run left are resumed once per app (repair.cpp).
  std::once_flag& compressions_resumed() const { return compressions_resumed_; }

 private:
  // Each defined beside its table.
  static std::shared_ptr<SourceFacts> make_source_facts();
  static std::shared_ptr<RepairStamps> make_repair_stamps();
  static std::shared_ptr<ScratchHolds> make_scratch_holds();

  std::shared_ptr<SourceFacts> source_facts_;
  std::shared_ptr<RepairStamps> repair_stamps_;
  std::shared_ptr<ScratchHolds> scratch_holds_;
  mutable std::once_flag compressions_resumed_;
};

inline constexpr commands::StateKey<PdfPagesTables> kPdfPagesTablesState{"PdfPagesTables"};

}  // namespace velmora::pdf_pages
