#include "velmora_jobs/store/path_locks.h"

#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace velmora::jobs {

namespace {

struct Entry {
  std::recursive_mutex mutex;
  std::size_t users = 0;
};

// Entries live while someone holds or waits for them, so the table stays as small as the
// number of paths in use. unordered_map nodes keep their address while others come and go.
struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};

Table& table() {
  static Table t;
  return t;
}

std::string key_for(std::string_view role, const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::string key(role);
  key += '\n';
  key += absolute.lexically_normal().string();
  // "a/b/" and "a/b" name one folder.
  while (key.size() > 1 && key.back() == '/' && key[key.size() - 2] != '\n') key.pop_back();
  return key;
}

}  // namespace

ScopedPathLock lock_path_role(std::string_view role, const std::filesystem::path& path) {
  std::string key = key_for(role, path);
  Table& t = table();
  Entry* entry;
  {
    std::lock_guard guard(t.mutex);
    entry = &t.entries[key];
    ++entry->users;
  }
  entry->mutex.lock();
  return ScopedPathLock(std::move(key), entry);
}

ScopedPathLock::~ScopedPathLock() {
  if (entry_ == nullptr) return;
  Entry* entry = static_cast<Entry*>(entry_);
  entry->mutex.unlock();
  Table& t = table();
  std::lock_guard guard(t.mutex);
  if (--entry->users == 0) t.entries.erase(key_);
}

}  // namespace velmora::jobs
