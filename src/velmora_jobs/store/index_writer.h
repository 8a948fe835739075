// index_writer.h: what one app's job store writes behind its commands, on threads of its own:
// the index written behind the listing's answer and the index journal folded into its file
// (index_writes.h), and the group flushes of the lists' journals (list_journal.h).
//
// No table is handed out: each is defined beside the functions that use it, and is reached only
// by them (the friends below). Each takes its own locks, so the object may be used from any
// thread. Its end joins the index writer first (its writes reach the journals and the listing
// cache), drops the writes still handed over (the app completes them at exit), then flushes
// what the journals left waiting. The journals' flusher holds its table by a shared pointer,
// so it may go on after the object is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::jobs {

class StoreTables;
struct StoreEnvironment;
struct IndexWriteOutcome;
struct VelmoraJobIndex;
enum class JournalKind;

class IndexWriter {
 public:
  // Nothing handed over. `tables` (which holds this writer) is what the writes go through.
  explicit IndexWriter(const StoreTables& tables);
  ~IndexWriter();
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  struct IndexWrites;  // index_writes.cpp: the writes and folds of each jobs folder's index
  class Journals;      // list_journal.cpp: the journals' known sizes and their flusher

 private:
  friend void schedule_index_write(const std::filesystem::path& jobs_dir, std::shared_ptr<const VelmoraJobIndex> index,
                                   const StoreEnvironment& env);
  friend void schedule_index_fold(const std::filesystem::path& jobs_dir, const StoreEnvironment& env);
  friend bool fold_index_journal_now(const std::filesystem::path& jobs_dir, const StoreEnvironment& env);
  friend std::expected<void, std::string> write_index_in_order(
      const StoreTables& tables, const std::filesystem::path& jobs_dir,
      const std::function<std::expected<void, std::string>()>& write);
  friend void flush_index_write(const StoreTables& tables, const std::filesystem::path& jobs_dir);
  friend void flush_all_index_writes(const StoreTables& tables);
  friend IndexWriteOutcome last_index_write(const StoreTables& tables, const std::filesystem::path& jobs_dir);
  friend bool index_write_pending(const StoreTables& tables, const std::filesystem::path& jobs_dir,
                                  const VelmoraJobIndex* index);
  friend std::string take_index_write_failure(const StoreTables& tables, const std::filesystem::path& jobs_dir);
  friend std::expected<std::uint64_t, std::string> append_journal_line(const StoreTables& tables,
                                                                       const std::filesystem::path& journal,
                                                                       JournalKind kind, std::string_view body,
                                                                       bool flush_now);
  friend std::expected<void, std::string> write_list_folding_journal(
      const StoreTables& tables, const std::filesystem::path& file, const std::function<std::string()>& compact_body,
      const std::function<std::expected<void, std::string>()>& write_file);
  friend std::expected<void, std::string> drop_journal_front(const std::filesystem::path& journal, std::uint64_t offset,
                                                             const StoreEnvironment& env);

  // Each defined beside its table, with the end of its thread.
  static std::shared_ptr<IndexWrites> make_index_writes(const StoreTables& tables);
  static std::shared_ptr<Journals> make_journals();
  static void stop(IndexWrites& writes);
  static void stop(Journals& journals);

  const std::shared_ptr<IndexWrites> writes_;
  const std::shared_ptr<Journals> journals_;
};

}  // namespace velmora::jobs
