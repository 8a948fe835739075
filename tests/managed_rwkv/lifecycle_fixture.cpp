/*
 * Gives each test its own directory tree and environment, and undoes both afterwards. SetUp points
 * the home and XDG variables into root_ before it makes the shell, so the paths resolved through
 * shell_ land in that tree; the install helpers then fill it with a program and a model, and
 * use_fake_nvidia_smi adds a tool. Environment changes go through set_env, which logs the former
 * value in saved_env_ for TearDown to put back.
 */
#include "managed_rwkv/lifecycle_fixture.h"

#include <cstdlib>
#include <fstream>

namespace velmora::managed_rwkv::testing {

namespace fs = std::filesystem;

void LifecycleTest::SetUp() {
  root_ = fs::temp_directory_path() / ("velmora-lifecycle-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(root_);
  fs::create_directories(root_ / "home");
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    set_env(name, (root_ / "home" / name).string());
  }
  set_env("HOME", (root_ / "home").string());
  for (const char* name : {"VELMORA_SIDECAR_LOADING_MS", "VELMORA_SIDECAR_VULKAN_FAIL", "VELMORA_SIDECAR_EXIT_CODE",
                           "VELMORA_SIDECAR_IGNORE_SIGTERM", "VELMORA_SIDECAR_NO_VULKAN"}) {
    set_env(name, "");
  }
  hide_nvidia_smi();
  shell_ = std::make_unique<app::HeadlessShell>();
  lifecycle_env_.shorten(platform::Wait::stale_runtime_pause, std::chrono::milliseconds(100));
  shell_->use_environment(lifecycle_env_);
}

void LifecycleTest::TearDown() {
  // The shell goes first, while the directories and variables it was made with still exist.
  shell_.reset();
  // Newest first, because a variable may be logged more than once: PATH is set in SetUp and again
  // by use_fake_nvidia_smi, and the oldest entry, the value from before the test, has to be
  // written last.
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

const ManagedRwkvRuntimeProfile& LifecycleTest::lightning() const {
  return *lookup_managed_rwkv_profile("linux-x64-rwkv-lightning-cuda");
}

ManagedRwkvPaths LifecycleTest::paths_of(const ManagedRwkvRuntimeProfile& profile) const {
  return *resolve_managed_rwkv_paths(*shell_, profile);
}

void LifecycleTest::install(const ManagedRwkvRuntimeProfile& profile) {
  const ManagedRwkvPaths paths = paths_of(profile);
  fs::create_directories(*paths.runtime_dir);
  fs::copy_file(peer_program("sidecar"), *paths.sidecar, fs::copy_options::overwrite_existing);
  fs::permissions(*paths.sidecar, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  if (!profile.tokenizer_file.empty()) std::ofstream(*paths.runtime_dir / profile.tokenizer_file) << "vocab\n";
  if (paths.lib_dir) fs::create_directories(*paths.lib_dir);
  fs::create_directories(paths.model_dir);
  std::ofstream(paths.model_file) << "stand-in model\n";
}

void LifecycleTest::install_wrapper(const ManagedRwkvRuntimeProfile& profile, const std::string& body) {
  install(profile);
  const ManagedRwkvPaths paths = paths_of(profile);
  const fs::path real = *paths.runtime_dir / "real-server";
  // Moved aside before the script is written; opening the old path for output would otherwise
  // truncate the program itself.
  fs::rename(*paths.sidecar, real);
  std::ofstream(*paths.sidecar) << "#!/bin/sh\nREAL=\"$(dirname \"$0\")/real-server\"\n" << body;
  // The script is a new file, created without execute permission.
  fs::permissions(*paths.sidecar, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void LifecycleTest::set_env(const std::string& name, const std::string& value) {
  const char* old = std::getenv(name.c_str());
  saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  // An empty value unsets the variable, so a test cannot set one to the empty string.
  if (value.empty()) ::unsetenv(name.c_str());
  else ::setenv(name.c_str(), value.c_str(), 1);
}

void LifecycleTest::use_fake_nvidia_smi(const std::string& output, int exit_code) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  std::error_code ec;
  // create_symlink fails on an existing name, and a test may call this twice.
  fs::remove(bin / "nvidia-smi", ec);
  fs::create_symlink(peer_program("fake_nvidia_smi"), bin / "nvidia-smi");
  set_env("PATH", bin.string() + ":/usr/bin:/bin");
  set_env("VELMORA_FAKE_NVIDIA_SMI_OUTPUT", output);
  set_env("VELMORA_FAKE_NVIDIA_SMI_EXIT", std::to_string(exit_code));
}

void LifecycleTest::hide_nvidia_smi() { set_env("PATH", "/usr/bin:/bin"); }

}  // namespace velmora::managed_rwkv::testing
