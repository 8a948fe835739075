// listing_cache.h: what one app's job store keeps of the one job list between commands, so a
// large library is neither parsed nor written out again while it has not changed: the index
// as last read or written, the listing's index and per-job marks (job_listing.h), the written
// text of each summary, the text of the last job list (result_forms.h) and the list command's
// last answer.
//
// One invalidation rule, here: what is kept of index.json holds while the file's and its
// journal's marks and the jobs folder's write generation are what they were when it was taken
// (holds_index). Every writer of the store's record files moves its folder's generation on
// before and after the write (note_written), so a reader that looked in between never takes
// the old text for current; one program holds a data folder at a time, and the marks catch
// the rest. The texts are kept by content instead (a summary's text while the summary is the
// same, an answer while its list is the same object), so they need no invalidation.
//
// Each part takes its own lock, so the object may be used from any thread; those locks rank
// after every path lock. The listing's own state is not locked here: it is reached only by the
// listing (the friends below), under the jobs folder's index lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmora_jobs/records/job_index.h"
#include "velmora_jobs/store/file_marks.h"
#include "velmora_jobs/store/summary_texts.h"

namespace velmora::commands {
class AppHandle;
}  // namespace velmora::commands

namespace velmora::jobs {

class StoreTables;
struct StoreEnvironment;
struct PdfJobHooks;

class ListingCache {
 public:
  // Nothing kept.
  ListingCache();
  ~ListingCache();
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

  // The write generation of `folder` (the jobs folder, for index.json, or a job folder, for its
  // record files): moved on by note_written, 0 before the first write of this process.
  void note_written(const std::filesystem::path& folder) const;
  [[nodiscard]] std::uint64_t written_generation(const std::filesystem::path& folder) const;

  // The rule: true when a view of `jobs_dir`'s index taken at `mark` (the marks of index.json
  // and its journal) and write generation `generation` is still what the file holds.
  [[nodiscard]] bool holds_index(const std::filesystem::path& jobs_dir, const JournaledMark& mark,
                                 std::uint64_t generation) const;

  // The index as last read or written:
  // Keeps `index` as what index.json and its journal hold at `mark`, after the write of
  // `generation`; `written` when this process's writer wrote it (the file holds exactly the
  // writer's text for it). It replaces what was kept, of any jobs folder.
  void keep_index(const std::filesystem::path& jobs_dir, const JournaledMark& mark, std::uint64_t generation,
                  std::shared_ptr<const VelmoraJobIndex> index, bool written) const;
  // After a fold: the index kept at `from`, when that is what is kept, is what the file and
  // journal hold at `to` after `generation`, and counts as written.
  void note_index_moved(const std::filesystem::path& jobs_dir, const JournaledMark& from, const JournaledMark& to,
                        std::uint64_t generation) const;
  // The kept index while it holds (and, with `only_written`, was written by this process); else
  // null.
  [[nodiscard]] std::shared_ptr<const VelmoraJobIndex> kept_index(const std::filesystem::path& jobs_dir,
                                                                  bool only_written) const;

  // One pass of the index's writer over the summaries' texts (summary_texts.h): `each(append)`
  // gets each summary's text, reused while the summary is the same.
  template <class Each>
  void pass_summary_texts(Each&& each) const {
    summary_texts_->pass(std::forward<Each>(each));
  }

  // The list command's answer for `list`: the last answer's text while `list` is the same list,
  // else `text_of(*list)`, kept for the next. Holding the list keeps it from being changed in
  // place: a later change works on a copy.
  using SharedList = std::shared_ptr<const std::vector<VelmoraJobSummary>>;
  [[nodiscard]] std::shared_ptr<const std::string> list_answer(
      SharedList list,
      const std::function<std::shared_ptr<const std::string>(std::span<const VelmoraJobSummary>)>& text_of) const;

  struct ListingState;  // job_listing.cpp: the listing's index and per-job marks
  struct ListText;      // result_forms.cpp: the last list's text and where each summary lies in it

 private:
  struct Generations;
  struct KeptIndex;
  struct ListAnswer;

  friend std::expected<std::shared_ptr<const std::vector<VelmoraJobSummary>>, std::string> refresh_job_index_shared(
      const std::filesystem::path& jobs_dir, const StoreEnvironment& env);
  friend std::expected<std::shared_ptr<const std::vector<VelmoraJobSummary>>, std::string> list_velmora_jobs_shared(
      const commands::AppHandle& app, const PdfJobHooks* pdf_hooks, const StoreEnvironment& env);
  friend std::shared_ptr<const std::string> job_list_json(const StoreTables& tables,
                                                          std::span<const VelmoraJobSummary> summaries);

  // Defined beside their parts.
  static std::shared_ptr<ListingState> make_listing_state();
  static std::shared_ptr<ListText> make_list_text();

  const std::shared_ptr<Generations> generations_;
  const std::shared_ptr<KeptIndex> kept_;
  const std::shared_ptr<SummaryTexts> summary_texts_;
  const std::shared_ptr<ListingState> listing_;
  const std::shared_ptr<ListText> list_text_;
  const std::shared_ptr<ListAnswer> answer_;
};

}  // namespace velmora::jobs
