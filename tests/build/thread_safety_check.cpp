// Compiled by ctest with clang -Werror=thread-safety (build.thread_safety_*): as it stands it must
// compile; with VELMORA_READ_UNLOCKED it reads a guarded member without its lock and must not.
#include <condition_variable>

#include "platform/mutex.h"

namespace {

class Counter {
 public:
  void add() EXCLUDES(mutex_) {
    velmora::platform::MutexLock lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int wait_for_one() EXCLUDES(mutex_) {
    velmora::platform::MutexLock lock(mutex_);
    lock.wait(changed_, [&]() REQUIRES(mutex_) { return count_ > 0; });
    return count_;
  }
  int peek() {
#ifdef VELMORA_READ_UNLOCKED
    return count_;
#else
    velmora::platform::MutexLock lock(mutex_);
    return count_;
#endif
  }

 private:
  velmora::platform::Mutex mutex_;
  std::condition_variable changed_;
  int count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

int main() {
  Counter c;
  c.add();
  return c.wait_for_one() == c.peek() ? 0 : 1;
}
