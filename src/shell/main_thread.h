// main_thread.h: the shell's one rule for threads: GTK and WebKit are called on the main thread
// only, and work from any other thread hops onto it.
#pragma once

#include <functional>
#include <future>

namespace velmora::shell {

// Names the calling thread the main thread: the shell's constructor, before any window.
void mark_main_thread();

bool on_main_thread();

// Runs `work` on the GTK main thread later; safe from any thread.
void post(std::function<void()> work);

// Runs `work` on the main thread and waits for its result.
template <class R>
R on_main(const std::function<R()>& work) {
  if (on_main_thread()) return work();
  std::promise<R> promise;
  auto result = promise.get_future();
  post([&] { promise.set_value(work()); });
  return result.get();
}

}  // namespace velmora::shell
