// socket_reads.h: whether this process has taken in everything a loopback stand-in sent it.
//
// The stand-ins run inside the test program, so the client's end of each connection is one of
// this process's own sockets. Once a stand-in has written its bytes (they reach the client's
// receive queue before its write returns), an empty queue there means the client has read them:
// a client that has read a reply's head has left its wait for the head. That is the moment a
// test cancelling "while the body is read" needs, which no sleep can promise.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

namespace velmora::test {

// True when at least one socket of this process is connected to 127.0.0.1:`port` and none of
// them holds unread bytes.
inline bool client_has_read_everything(std::uint16_t port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool connected = false;
  bool unread = false;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      continue;
    }
    int queued = 0;
    if (::ioctl(static_cast<int>(fd), FIONREAD, &queued) != 0) continue;
    connected = true;
    unread = unread || queued > 0;
  }
  ::closedir(fds);
  return connected && !unread;
}

}  // namespace velmora::test
