// file_marks.h: what a file looks like from outside (present or not, identity, size,
// modification time), so a reader can tell without reading that a file did not change.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>

namespace velmora::jobs {

struct FileMark {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileMark&) const = default;
};

inline FileMark mark_of(const std::filesystem::path& p) {
  struct stat st {};
  FileMark m;
  if (::stat(p.c_str(), &st) != 0) return m;
  m.present = true;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  m.size = st.st_size;
  m.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return m;
}

// A mark in the words of the listing's and the PDF jobs' own records: " <present> <dev> <ino>
// <size> <mtime ns>", appended to `out`, and read back from `in` (false when the words are not).
inline void append_mark_words(std::string& out, const FileMark& m) {
  out += ' ';
  out += std::to_string(m.present) + ' ' + std::to_string(m.dev) + ' ' + std::to_string(m.ino) + ' ' +
         std::to_string(m.size) + ' ' + std::to_string(m.mtime_ns);
}

inline bool read_mark_words(std::istream& in, FileMark& m) {
  long long dev = 0, ino = 0, size = 0;
  int present = 0;
  if (!(in >> present >> dev >> ino >> size >> m.mtime_ns)) return false;
  m.present = present != 0;
  m.dev = static_cast<dev_t>(dev);
  m.ino = static_cast<ino_t>(ino);
  m.size = static_cast<off_t>(size);
  return true;
}

// A list file and its journal beside it ("<file>.journal", list_journal.h): an append to the
// journal changes the list as much as a rewrite of the file does.
struct JournaledMark {
  FileMark file, journal;
  bool operator==(const JournaledMark&) const = default;
};

inline JournaledMark journaled_mark_of(const std::filesystem::path& file) {
  std::filesystem::path journal = file;
  journal += ".journal";
  return {mark_of(file), mark_of(journal)};
}

}  // namespace velmora::jobs
