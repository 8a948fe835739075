// dev_pack.h: the development engine of tools/engine-pack laid out as an installed engine pack,
// its interpreter a wrapper that runs the source tree's engine module with /usr/bin/python3.
// The pack overrides skip the installed-record check, as for a pack under development.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velmora::pdf_runs::test {

// `data_home` is the XDG_DATA_HOME of the program; the layout model placeholder goes to `scratch`.
inline void lay_out_development_pack(const std::filesystem::path& data_home, const std::filesystem::path& scratch) {
  namespace fs = std::filesystem;
  const fs::path python =
      data_home / "com.velmora.desktop" / "pdf2zh-sidecar" / "pack" / "linux-x64" / "python" / "bin" / "python";
  fs::create_directories(python.parent_path());
  std::ofstream(python) << "#!/bin/sh\nPYTHONPATH='" << VELMORA_SOURCE_DIR
                        << "/tools/engine-pack' exec /usr/bin/python3 \"$@\"\n";
  ::chmod(python.c_str(), 0755);
  std::ofstream(scratch / "layout.onnx") << "model";
  ::setenv("VELMORA_PDF2ZH_BIN", python.c_str(), 1);
  ::setenv("VELMORA_DOCLAYOUT_MODEL", (scratch / "layout.onnx").c_str(), 1);
  ::setenv("VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION", "0", 1);
}

// The same pack, its worker breaking when asked to render `page` (tests/peers/faulty_worker:
// `mode` "crash" or "hang"); every other page goes to the development engine.
inline void lay_out_faulty_development_pack(const std::filesystem::path& data_home,
                                            const std::filesystem::path& scratch, int page, const char* mode) {
  lay_out_development_pack(data_home, scratch);
  const char* python = std::getenv("VELMORA_PDF2ZH_BIN");
  std::ofstream(python) << "#!/bin/sh\nPYTHONPATH='" << VELMORA_SOURCE_DIR
                        << "/tools/engine-pack' exec /usr/bin/python3 '" << VELMORA_SOURCE_DIR
                        << "/tests/peers/faulty_worker/faulty_worker.py' " << page << " " << mode
                        << " /usr/bin/python3 \"$@\"\n";
}

// The same pack, its worker hostile from its first window command on (tests/peers/hostile_worker:
// `mode` "silent", "wrong-ids", "flood-lines", "flood-line" or "junk-cache").
inline void lay_out_hostile_development_pack(const std::filesystem::path& data_home,
                                             const std::filesystem::path& scratch, const char* mode) {
  lay_out_development_pack(data_home, scratch);
  const char* python = std::getenv("VELMORA_PDF2ZH_BIN");
  std::ofstream(python) << "#!/bin/sh\nPYTHONPATH='" << VELMORA_SOURCE_DIR
                        << "/tools/engine-pack' exec /usr/bin/python3 '" << VELMORA_SOURCE_DIR
                        << "/tests/peers/hostile_worker/hostile_worker.py' " << mode << " /usr/bin/python3 \"$@\"\n";
}

inline void forget_development_pack() {
  for (const char* var : {"VELMORA_PDF2ZH_BIN", "VELMORA_DOCLAYOUT_MODEL", "VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION"}) {
    ::unsetenv(var);
  }
}

}  // namespace velmora::pdf_runs::test
