// summary_texts.h: the text of each job summary as last written, kept while the summary stays
// the same. A large library's index and job list run to a hundred megabytes, of which one
// command changes one summary at most: writing the rest out again costs more than the command.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "velmora_jobs/records/job_index.h"

namespace velmora::jobs {

class SummaryTexts {
 public:
  // `write` appends one summary's text in the index file's form.
  explicit SummaryTexts(SummaryTextWriter write) : write_(std::move(write)) {}

  // One pass over a whole list: `each(append)` calls `append(out, summary)` for every summary
  // of the list in order. The texts of exactly those summaries are kept for the next pass.
  template <class Each>
  void pass(Each&& each) {
    platform::MutexLock lock(mutex_);
    decltype(by_id_) kept;
    std::size_t bytes = 0;
    std::forward<Each>(each)([&](std::string& out, const VelmoraJobSummary& summary) {
      mutex_.assert_held();  // called by `each` inside this pass
      auto it = by_id_.find(summary.id);
      if (it != by_id_.end() && it->second.first == summary) {
        out += it->second.second;
        bytes += it->second.second.size();
        kept.insert_or_assign(summary.id, std::move(it->second));
        by_id_.erase(it);
        return;
      }
      std::string text;
      write_(text, summary);
      out += text;
      bytes += text.size();
      kept.insert_or_assign(summary.id, std::pair(summary, std::move(text)));
    });
    by_id_ = std::move(kept);
    bytes_ = bytes;
  }

  // The bytes of the texts the last pass wrote: about what the next one will write.
  std::size_t last_pass_bytes() {
    platform::MutexLock lock(mutex_);
    return bytes_;
  }

 private:
  SummaryTextWriter write_;
  platform::Mutex mutex_;
  std::unordered_map<std::string, std::pair<VelmoraJobSummary, std::string>> by_id_ GUARDED_BY(mutex_);
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velmora::jobs
