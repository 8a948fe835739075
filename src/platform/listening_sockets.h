// listening_sockets.h: who holds the TCP listener on a port, from /proc.
//
// A port chosen by binding and closing it is free only at that moment: another local program
// may bind it before the child that was meant to. These read /proc/net/tcp and tcp6 for the
// listening sockets and /proc/<pid>/fd for the sockets a process holds, so a caller can tell
// whether the listener it reaches is its child's. Only processes of our own user can be read.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::process {

// The inodes of the sockets a process holds open (/proc/<pid>/fd entries "socket:[N]").
[[nodiscard]] std::vector<ino_t> socket_inodes_of(pid_t pid);

// A TCP socket in state LISTEN (/proc/net/tcp and /proc/net/tcp6).
struct ListeningSocket {
  bool ipv6 = false;
  std::array<unsigned char, 16> address{};  // network order; IPv4 in the first four bytes
  std::uint16_t port = 0;
  ino_t inode = 0;
};
[[nodiscard]] std::vector<ListeningSocket> listening_tcp_sockets(std::uint16_t port);

// Whether a process holds a listening socket that takes connections to `host`:`port` (an IPv4
// or IPv6 literal; wildcard and IPv4-mapped listeners count), and whether anyone else does.
struct ListenerOwnership {
  bool ours = false;    // a listener is held by the process or a member of its group
  bool others = false;  // a listener nobody of the group holds
};
[[nodiscard]] ListenerOwnership listener_ownership(pid_t pid, std::string_view host, std::uint16_t port);

}  // namespace velmora::process
