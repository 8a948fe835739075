// peak_memory.h: this process's peak resident memory, for tests that bound what a hostile peer
// can make the program hold.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace velmora::test {

// Starts the peak over from the memory held now (Linux: "5" to clear_refs resets VmHWM).
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A field of /proc/self/status ("VmHWM", "VmRSS") in MiB; 0 when it cannot be read.
inline std::uint64_t status_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

// The peak resident memory (VmHWM) and the resident memory now (VmRSS), in MiB.
inline std::uint64_t peak_memory_mib() { return status_mib("VmHWM"); }
inline std::uint64_t resident_memory_mib() { return status_mib("VmRSS"); }

}  // namespace velmora::test
