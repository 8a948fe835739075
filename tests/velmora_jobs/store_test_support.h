// store_test_support.h: what the job store tests share: an application handle over a
// temporary data folder, the test environment (XDG folders and HOME inside it), small job
// builders and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/app_handle.h"
#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/store/index_writes.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/store_tables.h"
#include "shared/machine_store.h"
#include "shared/test_environment.h"

namespace velmora::jobs::testing_support {

namespace fs = std::filesystem;

// An application handle whose data folder is a given path, with job store tables of its own;
// nothing else is used by the store.
class TestApp final : public commands::AppHandle {
 public:
  explicit TestApp(fs::path data_dir, std::shared_ptr<StoreTables> tables = std::make_shared<StoreTables>())
      : data_dir_(std::move(data_dir)) {
    states_.put(kStoreTablesState, std::move(tables));
  }
  std::expected<fs::path, std::string> app_data_dir() const override { return data_dir_; }
  std::expected<fs::path, std::string> app_local_data_dir() const override { return data_dir_; }
  std::expected<fs::path, std::string> resource_dir() const override {
    return resources_ ? std::expected<fs::path, std::string>(*resources_) : commands::AppHandle::resource_dir();
  }
  // Resources (PDFium) from `dir` instead of beside the test program.
  void use_resource_dir(fs::path dir) { resources_ = std::move(dir); }
  std::expected<void, std::string> emit(std::string_view, const json::Value&) override { return {}; }
  bool has_window(std::string_view) const override { return false; }
  std::expected<void, std::string> show_window(std::string_view) override { return {}; }
  std::expected<void, std::string> hide_window(std::string_view) override { return {}; }
  std::expected<void, std::string> focus_window(std::string_view) override { return {}; }
  void request_exit(int) override {}
  WorkerPools& worker_pools() override { std::abort(); }
  commands::StateStore& states() override { return states_; }
  const commands::StateStore& states() const override { return states_; }
  const platform::Environment& environment() const override { return settings_; }
  // The settings the code under test reads; what a test does not set is the process's.
  velmora::test::TestEnvironment& settings() { return settings_; }

 private:
  fs::path data_dir_;
  std::optional<fs::path> resources_;
  commands::StateStore states_;
  velmora::test::TestEnvironment settings_;
};

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The index's journal folded away and left unwritable (a dangling link reads as no journal and
// cannot be created), so a change of the index must rewrite the file.
inline void block_index_journal(const fs::path& jobs_dir) {
  (void)fold_index_journal_now(jobs_dir, machine_store());
  ASSERT_FALSE(fs::exists(jobs_dir / "index.json.journal"));
  fs::create_symlink(jobs_dir / "gone" / "journal", jobs_dir / "index.json.journal");
}

// A fresh temporary root per test holding the data folder ("data/com.velmora.desktop", which is
// where XDG_DATA_HOME points the program) and the other XDG folders and HOME.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "velmora-store-XXXXXX").string();
    root_ = fs::path(::mkdtemp(pattern.data()));
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    data_dir_ = root_ / "data" / "com.velmora.desktop";
    app_ = std::make_unique<TestApp>(data_dir_, tables_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const commands::AppHandle& app() const { return *app_; }
  // The test's own tables, which its app shares. These two hide the free functions of the same
  // names in the tests' bodies, so what a test calls directly meets what its app holds.
  const StoreTables& tables() const { return *tables_; }
  StoreEnvironment machine_store() const { return jobs::store_environment(platform::process_environment(), tables()); }
  StoreEnvironment store_environment(const platform::Environment& env) const {
    return jobs::store_environment(env, tables());
  }
  // The jobs folder as a command handler hands it to the store: resolved, and so created.
  fs::path jobs() const { return resolve_jobs_dir(*app_).value(); }
  fs::path jobs_dir() const { return data_dir_ / "jobs"; }
  fs::path job_dir(std::string_view id) const { return jobs_dir() / id; }

  fs::path root_;
  fs::path data_dir_;
  std::shared_ptr<StoreTables> tables_ = std::make_shared<StoreTables>();
  std::unique_ptr<TestApp> app_;
};

inline Segment make_segment(std::string_view block_id, std::uint64_t order, std::string status = "pending",
                            std::optional<std::string> translated = std::nullopt) {
  Segment s;
  s.id = std::string(block_id) + "-segment-1";
  s.block_id = std::string(block_id);
  s.order = order;
  s.source_text = "Source " + std::to_string(order);
  s.translated_text = std::move(translated);
  s.source_lang = "en";
  s.target_lang = "zh-CN";
  s.kind = "paragraph";
  s.status = std::move(status);
  s.block_order = order;
  s.segment_index_in_block = 1;
  return s;
}

// A one-file text job with `count` blocks of one segment each, as an import would build it.
inline VelmoraJobBundle make_text_job(std::string id, std::size_t count, std::string updated_at = "1700000000000",
                                      std::string format = "txt") {
  VelmoraJobBundle b;
  std::string doc_id = "document-" + id;
  b.document.id = doc_id;
  b.document.filename = "notes.txt";
  b.document.format = format;
  b.document.source_lang = "en";
  b.document.target_lang = "zh-CN";
  b.document.extraction_status = "done";
  for (std::size_t i = 1; i <= count; ++i) {
    VelmoraBlock block;
    block.id = doc_id + "-block-" + std::to_string(i);
    block.type = "paragraph";
    block.source_text = "Source " + std::to_string(i);
    block.should_translate = true;
    block.order = i;
    block.path = "blocks." + std::to_string(i);
    block.status = "pending";
    b.document.blocks.push_back(block);
    b.segments.push_back(make_segment(block.id, i));
  }
  b.document.files.push_back(default_source_file(b.document));
  b.job.id = std::move(id);
  b.job.filename = "notes.txt";
  b.job.format = format;
  b.job.source_path = "/home/user/notes.txt";
  b.job.source_filename = "notes.txt";
  b.job.file_count = 1;
  b.job.source_files = b.document.files;
  b.job.status = "ready";
  b.job.created_at = updated_at;
  b.job.updated_at = std::move(updated_at);
  b.job.target_lang = "zh-CN";
  b.job.segment_count = count;
  return b;
}

}  // namespace velmora::jobs::testing_support
