// app_store.h: the job store as the app's code outside a command row reaches it: the app's
// environment and the tables it registered (store_tables.h).
#pragma once

#include "commands/app_handle.h"
#include "velmora_jobs/store/store_environment.h"
#include "velmora_jobs/store/store_tables.h"

namespace velmora::jobs {

// Aborts, naming the state, when the app holds no tables (a fault in its start-up).
inline StoreEnvironment app_store(const commands::AppHandle& app) {
  return store_environment(app.environment(), app.states().get(kStoreTablesState));
}

}  // namespace velmora::jobs
