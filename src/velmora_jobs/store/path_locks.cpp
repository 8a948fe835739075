#include "velmora_jobs/store/path_locks.h"

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "commands/process_log.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

// Always on without NDEBUG; the build turns it on for the test programs too.
#if !defined(NDEBUG)
#undef VELMORA_LOCK_ORDER_CHECK
#define VELMORA_LOCK_ORDER_CHECK 1
#elif !defined(VELMORA_LOCK_ORDER_CHECK)
#define VELMORA_LOCK_ORDER_CHECK 0
#endif

namespace velmora::jobs {

namespace {

struct Entry {
  std::recursive_mutex mutex;
  std::size_t users = 0;  // guarded by the table's mutex
};

}  // namespace

// Entries live while someone holds or waits for them, so the table stays as small as the
// number of paths in use. unordered_map nodes keep their address while others come and go.
struct StoreLocks::PathTable {
  platform::Mutex mutex;
  std::unordered_map<std::string, Entry> entries GUARDED_BY(mutex);
};

std::shared_ptr<StoreLocks::PathTable> StoreLocks::make_path_table() { return std::make_shared<PathTable>(); }

namespace {

std::string_view role_name(PathLockRole role) {
  switch (role) {
    case PathLockRole::PdfRepair: return "pdf-repair";
    case PathLockRole::Index: return "index";
    case PathLockRole::Job: return "job";
    case PathLockRole::PdfPages: return "pdf-pages";
    case PathLockRole::Cleanup: return "cleanup";
  }
  return "?";
}

std::string key_for(PathLockRole role, const std::filesystem::path& path, std::string_view qualifier) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::string key(role_name(role));
  if (!qualifier.empty()) {
    key += ':';
    key += qualifier;
  }
  key += '\n';
  key += absolute.lexically_normal().string();
  // "a/b/" and "a/b" name one folder.
  while (key.size() > 1 && key.back() == '/' && key[key.size() - 2] != '\n') key.pop_back();
  return key;
}

#if VELMORA_LOCK_ORDER_CHECK
struct Held {
  PathLockRole role;
  std::string key;
};

// The locks this thread holds, in the order taken: the check is about the thread, whichever
// tables the locks come from.
std::vector<Held>& held_locks() {
  thread_local std::vector<Held> held;
  return held;
}

std::string printable(const std::string& key) {
  std::string text = key;
  if (auto nl = text.find('\n'); nl != std::string::npos) text[nl] = ' ';
  return text;
}

[[noreturn]] void fail_check(const std::string& message) {
  commands::log_line("path lock check: " + message);
  std::abort();
}

void check_order(PathLockRole role, const std::string& key) {
  const std::vector<Held>& held = held_locks();
  for (const Held& h : held) {
    if (h.key == key) return;  // re-entering a lock this thread holds
  }
  for (const Held& h : held) {
    if (h.role >= role) {
      fail_check("taking \"" + printable(key) + "\" while holding \"" + printable(h.key) +
                 "\", which must be taken after it");
    }
  }
}

void note_released(const std::string& key) {
  std::vector<Held>& held = held_locks();
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->key == key) {
      held.erase(std::next(it).base());
      return;
    }
  }
}
#endif

}  // namespace

ScopedPathLock lock_path_role(const StoreTables& tables, PathLockRole role, const std::filesystem::path& path,
                              std::string_view qualifier) {
  std::string key = key_for(role, path, qualifier);
#if VELMORA_LOCK_ORDER_CHECK
  check_order(role, key);
#endif
  std::shared_ptr<StoreLocks::PathTable> table = tables.locks().paths_;
  StoreLocks::PathTable& t = *table;
  Entry* entry;
  {
    platform::MutexLock guard(t.mutex);
    entry = &t.entries[key];
    ++entry->users;
  }
  entry->mutex.lock();
#if VELMORA_LOCK_ORDER_CHECK
  held_locks().push_back(Held{role, key});
#endif
  return ScopedPathLock(std::move(table), std::move(key), role, entry);
}

ScopedPathLock::~ScopedPathLock() {
  if (entry_ == nullptr) return;
#if VELMORA_LOCK_ORDER_CHECK
  note_released(key_);
#endif
  Entry* entry = static_cast<Entry*>(entry_);
  entry->mutex.unlock();
  StoreLocks::PathTable& t = *table_;
  platform::MutexLock guard(t.mutex);
  if (--entry->users == 0) t.entries.erase(key_);
}

void expect_path_lock([[maybe_unused]] const ScopedPathLock& lock, [[maybe_unused]] PathLockRole role,
                      [[maybe_unused]] const std::filesystem::path& path, [[maybe_unused]] std::string_view qualifier) {
#if VELMORA_LOCK_ORDER_CHECK
  const std::string want = key_for(role, path, qualifier);
  if (lock.entry_ == nullptr || lock.role_ != role || lock.key_ != want) {
    fail_check("expected the held lock \"" + printable(want) + "\", got \"" +
               (lock.entry_ == nullptr ? std::string("(moved away)") : printable(lock.key_)) + "\"");
  }
#endif
}

bool lock_order_is_checked() { return VELMORA_LOCK_ORDER_CHECK != 0; }

}  // namespace velmora::jobs
