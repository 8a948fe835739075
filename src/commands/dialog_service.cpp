/*
 * Keeps one process-wide pointer to the dialog service, null until one is installed.
 */
#include "commands/dialog_service.h"

#include <atomic>

namespace velmora::commands {
namespace {

// Not owned: storing another pointer does not delete the previous service.
std::atomic<DialogService*> g_service{nullptr};

}  // namespace

void install_dialog_service(DialogService* service) { g_service.store(service); }
DialogService* dialog_service() { return g_service.load(); }

}  // namespace velmora::commands
