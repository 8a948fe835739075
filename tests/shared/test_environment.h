// test_environment.h: an environment whose settings, waits, free space, clock, file replacements
// and removals and child starts a test sets; what it does not set is the real process's.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/environment.h"
#include "platform/mutex.h"

namespace velmora::test {

class TestEnvironment final : public platform::Environment {
 public:
  using FreeSpace = std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path&)>;
  using ReplaceFile = std::function<std::expected<void, files::ReplaceFailure>(
      const std::filesystem::path& target, const std::function<void(const files::PieceSink& put)>& produce,
      const files::ReplaceOptions& options)>;
  using RemoveAll = std::function<std::error_code(const std::filesystem::path&)>;
  using Spawn = std::function<std::expected<process::Child, std::string>(const process::SpawnOptions&)>;
  using FlushToDisk = std::function<std::expected<void, int>(int fd, const std::filesystem::path&)>;

  // `name` reads as `value`; std::nullopt reads as unset.
  TestEnvironment& set(std::string name, std::optional<std::string> value) {
    platform::MutexLock lock(mutex_);
    variables_[std::move(name)] = std::move(value);
    return *this;
  }
  TestEnvironment& unset(std::string name) { return set(std::move(name), std::nullopt); }
  // Back to the process's value.
  TestEnvironment& forget(std::string_view name) {
    platform::MutexLock lock(mutex_);
    if (auto it = variables_.find(name); it != variables_.end()) variables_.erase(it);
    return *this;
  }
  TestEnvironment& shorten(platform::Wait wait, std::chrono::milliseconds length) {
    platform::MutexLock lock(mutex_);
    waits_[wait] = length;
    return *this;
  }
  // An empty function goes back to the volume's own answer.
  TestEnvironment& free_space_is(FreeSpace probe) {
    platform::MutexLock lock(mutex_);
    free_space_ = std::move(probe);
    return *this;
  }

  // The clock reads `unix_ms` from now on; std::nullopt goes back to the system clock.
  TestEnvironment& clock_reads(std::optional<std::uint64_t> unix_ms) {
    fixed_now_ms_.store(unix_ms.value_or(kClockNotFixed), std::memory_order_relaxed);
    return *this;
  }
  // File replacements, removals and child starts go to these (the real process's again when
  // empty). A hook may call platform::process_environment() for the cases it lets through.
  TestEnvironment& replace_file_with(ReplaceFile hook) {
    platform::MutexLock lock(mutex_);
    replace_file_ = std::move(hook);
    return *this;
  }
  TestEnvironment& remove_all_with(RemoveAll hook) {
    platform::MutexLock lock(mutex_);
    remove_all_ = std::move(hook);
    return *this;
  }
  TestEnvironment& spawn_with(Spawn hook) {
    platform::MutexLock lock(mutex_);
    spawn_ = std::move(hook);
    return *this;
  }
  // The installers' flushes of their files and folders (fsync) go to this.
  TestEnvironment& flush_to_disk_with(FlushToDisk hook) {
    platform::MutexLock lock(mutex_);
    flush_to_disk_ = std::move(hook);
    return *this;
  }

  std::uint64_t unix_ms_now() const override {
    const std::uint64_t fixed = fixed_now_ms_.load(std::memory_order_relaxed);
    return fixed == kClockNotFixed ? platform::Environment::unix_ms_now() : fixed;
  }
  std::expected<void, files::ReplaceFailure> replace_file_pieces(
      const std::filesystem::path& target, const std::function<void(const files::PieceSink& put)>& produce,
      const files::ReplaceOptions& options) const override {
    ReplaceFile hook;
    {
      platform::MutexLock lock(mutex_);
      hook = replace_file_;
    }
    return hook ? hook(target, produce, options) : platform::Environment::replace_file_pieces(target, produce, options);
  }
  std::error_code remove_all(const std::filesystem::path& path) const override {
    RemoveAll hook;
    {
      platform::MutexLock lock(mutex_);
      hook = remove_all_;
    }
    return hook ? hook(path) : platform::Environment::remove_all(path);
  }
  std::expected<void, int> flush_to_disk(int fd, const std::filesystem::path& path) const override {
    FlushToDisk hook;
    {
      platform::MutexLock lock(mutex_);
      hook = flush_to_disk_;
    }
    return hook ? hook(fd, path) : platform::Environment::flush_to_disk(fd, path);
  }
  std::expected<process::Child, std::string> spawn(const process::SpawnOptions& options) const override {
    Spawn hook;
    {
      platform::MutexLock lock(mutex_);
      hook = spawn_;
    }
    return hook ? hook(options) : platform::Environment::spawn(options);
  }

  std::optional<std::string> variable(std::string_view name) const override {
    {
      platform::MutexLock lock(mutex_);
      if (auto it = variables_.find(name); it != variables_.end()) return it->second;
    }
    return platform::Environment::variable(name);
  }
  std::chrono::milliseconds wait(platform::Wait wait, std::chrono::milliseconds usual) const override {
    platform::MutexLock lock(mutex_);
    auto it = waits_.find(wait);
    return it == waits_.end() ? usual : it->second;
  }
  std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& folder) const override {
    FreeSpace probe;
    {
      platform::MutexLock lock(mutex_);
      probe = free_space_;
    }
    return probe ? probe(folder) : platform::Environment::free_space(folder);
  }

 private:
  mutable platform::Mutex mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> variables_ GUARDED_BY(mutex_);
  std::map<platform::Wait, std::chrono::milliseconds> waits_ GUARDED_BY(mutex_);
  FreeSpace free_space_ GUARDED_BY(mutex_);
  ReplaceFile replace_file_ GUARDED_BY(mutex_);
  RemoveAll remove_all_ GUARDED_BY(mutex_);
  Spawn spawn_ GUARDED_BY(mutex_);
  FlushToDisk flush_to_disk_ GUARDED_BY(mutex_);
  // One word, so a reader never sees half of a change; the largest value means not fixed.
  static constexpr std::uint64_t kClockNotFixed = std::numeric_limits<std::uint64_t>::max();
  std::atomic<std::uint64_t> fixed_now_ms_{kClockNotFixed};
};

// What a replacement meets when something already stands at its temporary file `temporary`:
// the exclusive create of the temporary file fails (EEXIST).
inline files::ReplaceFailure temporary_file_taken(std::filesystem::path temporary) {
  return files::ReplaceFailure{files::ReplaceStep::WriteTemporary, std::move(temporary), EEXIST,
                               std::system_category().message(EEXIST)};
}

// A replace_file_with hook: a replacement of `target` fails with `failure`, every other one goes
// to the real process.
inline TestEnvironment::ReplaceFile replacement_of_fails(std::filesystem::path target, files::ReplaceFailure failure) {
  return [target = target.lexically_normal(), failure = std::move(failure)](
             const std::filesystem::path& path, const std::function<void(const files::PieceSink& put)>& produce,
             const files::ReplaceOptions& options) -> std::expected<void, files::ReplaceFailure> {
    if (path.lexically_normal() == target) return std::unexpected(failure);
    return platform::process_environment().replace_file_pieces(path, produce, options);
  };
}

}  // namespace velmora::test
