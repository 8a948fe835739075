// pdf_run_holds.h: the run folders (.tmp/pdf-runs/<run id>) of the PDF runs of one app that are
// starting, so a repair meanwhile does not take a new folder for a stale one
// (artifact_migration.h).
//
// The table is not handed out: it is defined beside the hold that takes it, and reached only
// by that hold and by the clean-up that asks it (the friends below). It takes its own lock, so
// the object may be used from any thread; that lock ranks after every path lock. A hold keeps
// the table alive by a shared pointer, so one released after the object is gone still finds it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/environment.h"

namespace velmora::pdf_pages {

class PdfRunScratchHold;
class PdfPagesTables;

class PdfRunHolds {
 public:
  // Nothing held.
  PdfRunHolds();
  PdfRunHolds(const PdfRunHolds&) = delete;
  PdfRunHolds& operator=(const PdfRunHolds&) = delete;

  struct ScratchHolds;  // artifact_migration.cpp: the held run folders

 private:
  friend class PdfRunScratchHold;
  friend std::expected<bool, std::string> cleanup_pdf_run_temp_dirs(
      const std::filesystem::path& job_dir, const std::set<std::string, std::less<>>& keep,
      const platform::Environment& env, const PdfPagesTables& tables,
      const std::function<std::set<std::string, std::less<>>()>& live_now);

  static std::shared_ptr<ScratchHolds> make_scratch_holds();

  const std::shared_ptr<ScratchHolds> scratch_;
};

}  // namespace velmora::pdf_pages
