// listening_sockets.cpp: /proc/net/tcp{,6} and /proc/<pid>/fd readers.
#include "platform/listening_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/process.h"

namespace velmora::process {

// Reads the link behind each descriptor and keeps those that name a socket. An empty result means
// either that the process holds none or that its directory could not be opened.
std::vector<ino_t> socket_inodes_of(pid_t pid) {
  std::vector<ino_t> out;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return out;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    // readlinkat() adds no terminator, so the view below takes its length from `n`. A descriptor
    // closed since readdir() fails here and is skipped.
    const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    // Takes off the 8 bytes of "socket:[" and the closing bracket: "socket:[12345]" has 14 bytes,
    // leaving 5 digits.
    link = link.substr(8, link.size() - 9);
    ino_t inode = 0;
    bool digits = !link.empty();
    for (char c : link) {
      digits = digits && c >= '0' && c <= '9';
      inode = inode * 10 + static_cast<ino_t>(c - '0');
    }
    if (digits) out.push_back(inode);
  }
  ::closedir(fds);
  return out;
}

// Goes through the IPv4 table, then the IPv6 one, and keeps the listeners on `port`. A table that
// cannot be opened yields no lines and so adds nothing.
std::vector<ListeningSocket> listening_tcp_sockets(std::uint16_t port) {
  std::vector<ListeningSocket> out;
  for (const bool ipv6 : {false, true}) {
    std::ifstream table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (state != "0A") continue;  // LISTEN
      const std::size_t colon = local.find(':');
      const std::size_t hex_digits = ipv6 ? 32 : 8;
      // The address must fill exactly 8 or 32 hex digits, since the loop below cuts it into words
      // by position.
      if (colon != hex_digits) continue;
      // The port is plain hexadecimal: ":1F90" is 8080.
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      ListeningSocket socket;
      socket.ipv6 = ipv6;
      socket.port = port;
      socket.inode = static_cast<ino_t>(inode);
      // Each group of eight hex digits is one 32-bit word as this machine stores it.
      for (std::size_t word = 0; word < hex_digits / 8; ++word) {
        const std::uint32_t value =
            static_cast<std::uint32_t>(std::strtoul(local.substr(word * 8, 8).c_str(), nullptr, 16));
        std::memcpy(socket.address.data() + word * 4, &value, 4);
      }
      out.push_back(socket);
    }
  }
  return out;
}

// Finds the listeners that could answer at the address, then checks each inode against the sockets
// held by `pid` and, if needed, its process group. Both flags stay false when `host` is not an
// address literal or nothing listens there.
ListenerOwnership listener_ownership(pid_t pid, std::string_view host, std::uint16_t port) {
  ListenerOwnership result;
  std::string literal(host);
  // inet_pton() does not accept the brackets of a form such as "[::1]".
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  std::array<unsigned char, 16> target{};
  const bool target_v6 = literal.find(':') != std::string::npos;
  if (::inet_pton(target_v6 ? AF_INET6 : AF_INET, literal.c_str(), target.data()) != 1) return result;
  const std::array<unsigned char, 16> any{};
  // Which listeners a connection to the target can reach.
  const auto takes_connections = [&](const ListeningSocket& s) {
    if (!target_v6) {
      if (!s.ipv6)
        return std::memcmp(s.address.data(), target.data(), 4) == 0 ||
               std::memcmp(s.address.data(), any.data(), 4) == 0;
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      // An IPv6 wildcard listener is counted as taking IPv4 connections too; otherwise the address
      // must be the mapped form ::ffff:a.b.c.d, compared in its last four bytes.
      if (s.address == any) return true;
      return std::memcmp(s.address.data(), kMapped, 12) == 0 &&
             std::memcmp(s.address.data() + 12, target.data(), 4) == 0;
    }
    return s.ipv6 && (s.address == target || s.address == any);
  };
  std::vector<ino_t> reachable;
  for (const ListeningSocket& s : listening_tcp_sockets(port)) {
    if (takes_connections(s)) reachable.push_back(s.inode);
  }
  // Without this return, all_held() would be true for an empty list, and the work on descriptors
  // would be for nothing.
  if (reachable.empty()) return result;
  std::vector<ino_t> held = socket_inodes_of(pid);
  const auto all_held = [&] {
    return std::all_of(reachable.begin(), reachable.end(),
                       [&](ino_t inode) { return std::find(held.begin(), held.end(), inode) != held.end(); });
  };
  // The group is scanned only when the process itself does not hold them all (a wrapper).
  if (!all_held()) {
    for (pid_t member : process_group_members(pid)) {
      if (member == pid) continue;
      std::vector<ino_t> more = socket_inodes_of(member);
      held.insert(held.end(), more.begin(), more.end());
    }
  }
  // Both flags can end up true, for instance when the group holds the listener on the exact
  // address and another program the wildcard one. A socket shared with a process outside the group
  // counts as ours.
  for (ino_t inode : reachable) {
    const bool mine = std::find(held.begin(), held.end(), inode) != held.end();
    result.ours = result.ours || mine;
    result.others = result.others || !mine;
  }
  return result;
}

}  // namespace velmora::process
