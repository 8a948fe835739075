// lifecycle_fixture.h: a temporary home for the runtime lifecycle tests, with the stand-in
// sidecar installed as a profile's runtime and its behaviour set through the environment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/headless_shell.h"
#include "managed_rwkv/runtime_paths.h"
#include "managed_rwkv/runtime_profile.h"
#include "shared/build_programs.h"
#include "shared/test_environment.h"

namespace velmora::managed_rwkv::testing {

using velmora::test::peer_program;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const ManagedRwkvRuntimeProfile& llama() const { return default_runtime_profile(); }
  const ManagedRwkvRuntimeProfile& lightning() const;
  ManagedRwkvPaths paths_of(const ManagedRwkvRuntimeProfile& profile) const;

  // The stand-in sidecar as the profile's runtime, and a small model file.
  void install(const ManagedRwkvRuntimeProfile& profile);
  // The same, but the pack's program is a shell script that starts the stand-in (installed
  // beside it as "real-server") as "$REAL" "$@" without exec; `body` is the script after that
  // line is set up, e.g. "\"$REAL\" \"$@\"\necho wrapper done\n".
  void install_wrapper(const ManagedRwkvRuntimeProfile& profile, const std::string& body);
  // Sets a variable for this test only (the stand-in and nvidia-smi read them).
  void set_env(const std::string& name, const std::string& value);
  // A folder with the fake nvidia-smi first on PATH; without it, nvidia-smi is missing.
  void use_fake_nvidia_smi(const std::string& output, int exit_code = 0);
  void hide_nvidia_smi();

  std::filesystem::path root_;
  // The shell's: the process's, with the pause between the stale-runtime kills shortened.
  velmora::test::TestEnvironment lifecycle_env_;
  std::unique_ptr<app::HeadlessShell> shell_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace velmora::managed_rwkv::testing
