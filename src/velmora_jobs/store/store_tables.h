// store_tables.h: the job store's in-memory state, held by one object the app builds.
//
// The app builds one `StoreTables` at start-up and registers it under kStoreTablesState; every
// StoreEnvironment made for the app points to it, so every store call of one app shares its
// locks, caches and writers, and a test that builds its own tables shares nothing with another.
// It is the composition of three owners, each with its own lock rule: the locks and claims
// the calls hold against each other (store_locks.h), what is kept of the job list between
// commands (listing_cache.h), and what is written behind the commands (index_writer.h). Each
// is handed out read-only: its tables are reached through its own operations or by the
// functions and handles its header names, never handed out. Usable from any thread.
#pragma once

#include "commands/state_store.h"
#include "velmora_jobs/store/index_writer.h"
#include "velmora_jobs/store/listing_cache.h"
#include "velmora_jobs/store/store_locks.h"

namespace velmora::jobs {

class StoreTables {
 public:
  // Nothing locked, kept or handed over.
  StoreTables() : writer_(*this) {}
  StoreTables(const StoreTables&) = delete;
  StoreTables& operator=(const StoreTables&) = delete;

  const StoreLocks& locks() const { return locks_; }
  const ListingCache& listing() const { return listing_; }
  const IndexWriter& index_writer() const { return writer_; }

 private:
  StoreLocks locks_;
  ListingCache listing_;
  // Last, so it ends first: its threads' writes reach the cache and take the locks.
  IndexWriter writer_;
};

inline constexpr commands::StateKey<StoreTables> kStoreTablesState{"StoreTables"};

}  // namespace velmora::jobs
