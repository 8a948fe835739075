// startup_lock.h: one program per data folder.
//
// A program that works on the data folder (the desktop program, velmora-invoke) first takes an
// exclusive lock on the folder itself and on "velmora.lock" in it (so deleting the file frees
// nothing) and holds them until the process ends (the kernel lets go
// when it exits, however it ends; child programs do not inherit it). A second program finds the
// lock taken and does not touch the folder: the desktop program hands off to the first window
// where it can, otherwise both refuse with the message below.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora_jobs/store/store_environment.h"
#include "platform/environment.h"

namespace velmora::app {

inline constexpr std::string_view kDataFolderLockName = "velmora.lock";

// Creates the data folder when missing and takes the lock for the rest of the process. Taken by
// another program: "另一个 Velmora 程序正在使用数据文件夹 <folder>，请先关闭它。".
std::expected<void, std::string> hold_data_folder_lock(const std::filesystem::path& data_dir);

// What a start after a crash cleans up, once the lock is held: what a killed reset moved aside,
// imports that never ended, the
// leftovers of killed writes and deletions in the jobs folder (jobs/crash_leftovers.h), the
// temporary siblings a killed export left beside its target, the run scratch folders and
// engine cache temporaries in every job folder, the
// PDF engine scratch folders of dead processes in the local data folder, and the staging folders,
// temporary records and kept previous engine pack of killed installations.
// The job store's sweeps go through `store`, the others through its environment.
void clean_up_interrupted_work(const std::filesystem::path& data_dir, const std::filesystem::path& local_data_dir,
                               const jobs::StoreEnvironment& store);

}  // namespace velmora::app
