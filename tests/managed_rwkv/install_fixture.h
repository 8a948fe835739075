// install_fixture.h: what the runtime install tests share: a temporary home with the
// VELMORA_RWKV_* overrides cleared, a headless shell whose progress events are recorded, the
// download-host stand-in, ZIP archives built entry by entry, and a stand-in runtime pack.
#pragma once

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/headless_shell.h"
#include "managed_rwkv/download_sources.h"
#include "managed_rwkv/install_registry.h"
#include "managed_rwkv/runtime_registry.h"
#include "peers/download_server/download_server.h"
#include "platform/json/writer.h"
#include "platform/sha256.h"
#include "shared/temp_home.h"
#include "shared/test_environment.h"

namespace velmora::managed_rwkv::test {

namespace fs = std::filesystem;

struct ZipEntry {
  enum class Type { File, Dir, Symlink };
  std::string name;
  std::string content{};
  Type type = Type::File;
  unsigned mode = 0644;       // 0: no mode stored
  std::string link_target{};  // symlink
};

// Writes a ZIP archive with exactly these entries, in order.
inline void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.type) {
      case ZipEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ZipEntry::Type::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case ZipEntry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link_target.c_str());
        break;
    }
    archive_entry_set_perm(entry, e.mode);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == ZipEntry::Type::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The archive's bytes with the uncompressed size of entry `name` in the central directory (and
// in its local header) set to `size`.
inline std::string with_declared_size(std::string bytes, const std::string& name, std::uint32_t size) {
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
    if (bytes.compare(at + 46, name.size(), name) == 0) put(at + 24);
  }
  for (std::size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4)) {
    if (bytes.compare(at + 30, name.size(), name) == 0) put(at + 22);
  }
  return bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string file_sha256(const fs::path& path) { return sha256::hex_digest(read_file(path)); }

// The stand-in llama.cpp sidecar: answers "--list-devices" with a Vulkan device line, or with
// none when VELMORA_TEST_NO_VULKAN is set.
inline std::string stand_in_sidecar_script() {
  return "#!/bin/sh\n"
         "if [ \"$1\" = \"--list-devices\" ]; then\n"
         "  if [ -n \"$VELMORA_TEST_NO_VULKAN\" ]; then echo 'Available devices: none'; exit 0; fi\n"
         "  echo 'Available devices:'; echo '  Vulkan0: stand-in GPU (1024 MiB, 1024 MiB free)'; exit 0\n"
         "fi\n"
         "exit 0\n";
}

// The Linux llama.cpp pack as assumed: one top folder holding llama-server and its libraries.
inline std::vector<ZipEntry> stand_in_pack_entries(unsigned sidecar_mode = 0755) {
  return {
      {.name = "llama-b9775/", .type = ZipEntry::Type::Dir, .mode = 0755},
      {.name = "llama-b9775/llama-server", .content = stand_in_sidecar_script(), .mode = sidecar_mode},
      {.name = "llama-b9775/libggml-vulkan.so", .content = "not really a library", .mode = 0644},
  };
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = velmora::test::make_temp_home("velmora-rt-install");
    // Unset for the children (velmora-invoke, the stand-ins, curl) too; the code under test in
    // this process reads them through env_.
    for (const char* var :
         {"VELMORA_RWKV_RUNTIME_PACK", "VELMORA_RWKV_RUNTIME_PACK_SHA256", "VELMORA_RWKV_RUNTIME_PACK_SIZE_BYTES",
          "VELMORA_RWKV_MODEL", "VELMORA_RWKV_MODEL_SHA256", "VELMORA_RWKV_MODEL_SIZE_BYTES", "VELMORA_TEST_NO_VULKAN",
          "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(var);
    }
    auto server = peers::DownloadServer::start();
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    shell_ = std::make_unique<app::HeadlessShell>([this](std::string_view event, const json::Value& payload) {
      std::lock_guard lock(events_mutex_);
      if (event == kInstallProgressEvent) events_.push_back(payload);
    });
    shell_->use_environment(env_);
    // It guards the addresses of the app's own guards, as the app's registry does.
    shell_->states().put(kRuntimeRegistryState, std::make_shared<ManagedRwkvRuntimeRegistry>(
                                                    RuntimeEnvironment{.timeouts = quick_timeouts()},
                                                    shell_->states().find(rwkv_api::kEndpointGuardsState)));
  }
  // Short limits, so the stalls and failures the tests provoke end soon.
  static DownloadTimeouts quick_timeouts() {
    DownloadTimeouts quick;
    quick.connect_ms = 5'000;
    quick.head_ms = 5'000;
    quick.stall_ms = 1'000;
    quick.device_listing_ms = 5'000;
    return quick;
  }
  void TearDown() override {
    if (server_) server_->stop();
    shell_.reset();
    fs::remove_all(root_);
  }

  fs::path local_dir() const { return root_ / "XDG_DATA_HOME" / "com.velmora.desktop"; }
  fs::path rwkv_dir() const { return local_dir() / "managed-rwkv"; }

  std::vector<json::Value> events() const {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  std::vector<std::string> event_phases() const {
    std::vector<std::string> out;
    for (const json::Value& e : events()) out.push_back(e.find("phase")->as_string());
    return out;
  }

  InstallRegistry& install_registry() { return shell_->states().get(managed_rwkv::kInstallRegistryState); }

  fs::path root_;
  std::unique_ptr<peers::DownloadServer> server_;
  velmora::test::TestEnvironment env_;
  std::unique_ptr<app::HeadlessShell> shell_;
  mutable std::mutex events_mutex_;
  std::vector<json::Value> events_;
};

}  // namespace velmora::managed_rwkv::test
