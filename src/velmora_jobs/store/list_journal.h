// list_journal.h: the append-only journal beside a stored list file (translations/<id>.json,
// translation_files.json), so a run commits one batch by appending its changed entries instead
// of rewriting the whole list.
//
// The journal of "<file>" is "<file>.journal": one change per line, "P ", "A " or "R " and a
// compact JSON array. "P" puts its entries in place of the stored ones with the same key
// (appending a key not yet stored), "A" replaces the whole list, "R" removes the entries whose
// keys its array of strings names. Readers of the list fold the journal over
// the stored file, so they see the same records as if every change had rewritten the file. A
// line counts once it ends with its line feed: a line torn by a kill or a power loss, and
// anything after it, is not part of the list (the next append cuts it off first).
//
// A whole write of the list goes through write_list_folding_journal: with a journal present it
// first appends the whole list as an "A" line (flushed), then replaces the file, then removes
// the journal, so a kill at any point leaves a list that folds to the newest one.
//
// Appends are flushed to disk in groups: at once when the last flush of that journal is a second
// old, otherwise by a flusher thread within a second. Callers hold the job folder's lock around
// every read-change-append cycle (path_locks.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

std::filesystem::path journal_path_of(const std::filesystem::path& file);

enum class JournalKind {
  Put,     // "P": entries by key
  Whole,   // "A": the whole list
  Remove
};  // "R": keys to remove

struct JournalLine {
  JournalKind kind = JournalKind::Put;
  std::string_view body;  // the compact JSON array
};

// The complete lines of a journal from byte `from` on, and the end of the last complete line.
// An absent journal has no lines. The text backs the lines' views.
struct JournalTail {
  std::string text;
  std::vector<JournalLine> lines;
  std::uint64_t valid_end = 0;  // absolute offset after the last complete line
  bool exists = false;
  // A complete line that is no journal line follows `valid_end`: outside damage, not a torn
  // tail (a kill or a power loss tears only the last line).
  bool damaged = false;
};
std::expected<JournalTail, std::string> read_journal(const std::filesystem::path& journal, std::uint64_t from = 0);

// Appends one line (its kind's letter and a space, `body`, a line feed). `flush_now` forces the
// data to disk before returning. Returns the journal's size afterwards.
std::expected<std::uint64_t, std::string> append_journal_line(const StoreTables& tables,
                                                              const std::filesystem::path& journal, JournalKind kind,
                                                              std::string_view body, bool flush_now = false);

// The body of an "R" line for `keys`, and the keys an "R" body names.
std::string removal_body(std::span<const std::string> keys);
std::expected<std::vector<std::string>, std::string> parse_removal_body(std::string_view body);

// Drops the journal's lines before byte `offset` (the end of a line), once a whole write of the
// list holds them: the lines after it are kept in a journal replaced in one step, and with none
// left the journal is removed. The caller keeps appends out meanwhile.
std::expected<void, std::string> drop_journal_front(const std::filesystem::path& journal, std::uint64_t offset,
                                                    const StoreEnvironment& env);

// Folds `tail` into `list`; `parse` reads one body into a list, `key` names an entry's key.
// The first body that does not parse ends the fold there (as a torn line would) and makes it
// answer false, as does a damaged tail.
template <class T, class Parse, class Key>
bool fold_journal_lines(std::vector<T>& list, const JournalTail& tail, Parse&& parse, Key&& key);

// Writes the whole list through `write_file` as described above.
std::expected<void, std::string> write_list_folding_journal(
    const StoreTables& tables, const std::filesystem::path& file, const std::function<std::string()>& compact_body,
    const std::function<std::expected<void, std::string>()>& write_file);

}  // namespace velmora::jobs

#include <unordered_map>
#include <unordered_set>

template <class T, class Parse, class Key>
bool velmora::jobs::fold_journal_lines(std::vector<T>& list, const JournalTail& tail, Parse&& parse, Key&& key) {
  // Positions of each key in `list`, built once and kept up to date, so a fold stays linear.
  std::unordered_map<std::string, std::vector<std::size_t>> positions;
  bool indexed = false;
  for (const JournalLine& line : tail.lines) {
    if (line.kind == JournalKind::Remove) {
      auto keys = parse_removal_body(line.body);
      if (!keys) return false;
      const std::unordered_set<std::string_view> gone(keys->begin(), keys->end());
      std::erase_if(list, [&](const T& entry) { return gone.contains(std::string_view(key(entry))); });
      positions.clear();
      indexed = false;
      continue;
    }
    auto entries = parse(line.body);
    if (!entries) return false;
    if (line.kind == JournalKind::Whole) {
      list = std::move(*entries);
      positions.clear();
      indexed = false;
      continue;
    }
    if (!indexed) {
      positions.reserve(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) positions[std::string(key(list[i]))].push_back(i);
      indexed = true;
    }
    for (T& entry : *entries) {
      auto [it, added] = positions.try_emplace(std::string(key(entry)));
      if (added) {
        it->second.push_back(list.size());
        list.push_back(std::move(entry));
        continue;
      }
      for (std::size_t i : it->second) list[i] = entry;
    }
  }
  return !tail.damaged;
}
