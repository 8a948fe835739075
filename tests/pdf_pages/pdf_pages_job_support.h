// pdf_pages_job_support.h: a PDF job imported the way the application imports one, with
// helpers to lay down page files, page states and run records as earlier work would have left
// them.
#pragma once

#include <gtest/gtest.h>

#include "pdf_pages/pdf_pages_tables.h"
#include "pdf_pages_support.h"
#include "velmora_jobs/store_test_support.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/page_state.h"
#include "pdf_pages/run_record.h"
#include "pdf_pages/pdfium_binding.h"
#include "velmora_jobs/import/document_import.h"
#include "velmora_jobs/store/record_files.h"
#include "shared/machine_store.h"

namespace velmora::pdf_pages::testing_support {

namespace fs = std::filesystem;

class PdfJobTest : public jobs::testing_support::StoreTest {
 protected:
  // The PDF pages' tables of the test's own app, beside its job store's.
  void SetUp() override {
    StoreTest::SetUp();
    app_->states().put(kPdfPagesTablesState, std::make_shared<PdfPagesTables>());
  }

  // Imports a source of `pages` pages labelled "Source n"; the document's target is zh-CN.
  void import_pdf(int pages, bool inherited = false) {
    fs::path source = root_ / "import" / "book.pdf";
    write_labelled_pdf(source, numbered_labels("Source", pages), inherited);
    auto jobs_root = jobs::resolve_jobs_dir(app());
    ASSERT_TRUE(jobs_root) << jobs_root.error();
    auto bundle = jobs::import_document_from_path(app(), *jobs_root, source, pdf_hooks(), jobs::machine_store());
    ASSERT_TRUE(bundle) << bundle.error();
    job_id_ = bundle->job.id;
    dir_ = job_dir(job_id_);
  }

  // A one-page PDF labelled `label` at `relative` in the job folder.
  fs::path put_page(const std::string& relative, const std::string& label) {
    fs::path path = dir_ / relative;
    write_labelled_pdf(path, {label});
    return path;
  }

  PdfPageTranslation translated_record(std::uint32_t page, std::optional<std::string> path,
                                       std::string lang = "zh-CN") {
    PdfPageTranslation record;
    record.page_number = page;
    record.status = PageStatus::Translated;
    record.result_kind = pdf_pages::PageResultKind::Translated;
    record.translated_pdf_path = path ? path : std::optional(translated_page_rel_path(LangKey(lang), page));
    record.artifact_version = "1700000000000";
    record.artifact_compression = pdf_pages::ArtifactCompression::Fast;
    record.updated_at = "1700000000000";
    return record;
  }

  void save_state(std::uint32_t page_count, std::vector<PdfPageTranslation> pages, std::string lang = "zh-CN") {
    PdfPageTranslationState state;
    state.source_page_count = page_count;
    state.target_lang = lang;
    state.pages = std::move(pages);
    ASSERT_TRUE(save_pdf_page_state(dir_, LangKey(lang), state, app().environment()));
  }

  PdfPageTranslationState load_state(std::uint32_t page_count, std::string lang = "zh-CN") {
    auto state = load_pdf_page_state(dir_, page_count, LangKey(lang), app().environment());
    EXPECT_TRUE(state) << state.error();
    return state ? *state : PdfPageTranslationState{};
  }

  jobs::VelmoraJobSummary summary() {
    auto index = jobs::read_job_index(jobs_dir(), jobs::machine_store());
    EXPECT_TRUE(index);
    for (const auto& s : index->jobs) {
      if (s.id == job_id_) return s;
    }
    ADD_FAILURE() << "no summary";
    return {};
  }

  std::string job_id_;
  fs::path dir_;
};

}  // namespace velmora::pdf_pages::testing_support
