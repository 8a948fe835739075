/*
 * Remembers the id of the main thread and hands work to it through the GLib main loop. Until
 * mark_main_thread() has run, on_main_thread() answers false on every thread.
 */
#include "shell/main_thread.h"

#include <glib.h>

#include <thread>

namespace velmora::shell {
namespace {

std::thread::id g_main_thread;

}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void post(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run only; removing the source also triggers the delete callback.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace velmora::shell
