// test_environment.h: an environment whose settings, waits and free space a test sets; what it
// does not set is the real process's.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/mutex.h"

namespace velmora::test {

class TestEnvironment final : public platform::Environment {
 public:
  using FreeSpace = std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path&)>;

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
};

}  // namespace velmora::test
