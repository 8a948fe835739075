/*
 * Writes a line and its newline to standard error, resuming after partial writes and dropping the
 * rest on failure.
 */
#include "managed_rwkv/install_log.h"

#include <unistd.h>

namespace velmora::managed_rwkv {

void install_log(std::string line) {
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace velmora::managed_rwkv
