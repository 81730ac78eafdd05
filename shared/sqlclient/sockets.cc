/*
 * Finds the socket behind a database connection, tells whether its peer has closed it, and reads
 * single values out of a connection string. The caller takes a snapshot with Sockets, connects,
 * and passes the snapshot to NewSocket, which duplicates the one matching newcomer; Peek can then
 * poll that descriptor. Inodes, not descriptor numbers, identify a socket, since a closed number
 * can be reused at once.
 */
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "shared/sqlclient/internal/client.h"

namespace sqlclient::internal {

namespace {

// Read from /proc, so that no other thread's descriptor is touched.
ino_t Inode(int dir, const char* name) {
  char link[64];
  // A socket's link reads like socket:[12345], which gives 12345; a file or pipe gives 0. One byte
  // is kept back because readlinkat writes no NUL.
  ssize_t n = readlinkat(dir, name, link, sizeof(link) - 1);
  if (n <= 0) return 0;
  link[n] = '\0';
  unsigned long ino = 0;
  return std::sscanf(link, "socket:[%lu]", &ino) == 1 ? static_cast<ino_t>(ino) : 0;
}

ino_t InodeOf(int fd) { return Inode(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str()); }

}  // namespace

std::vector<SocketEntry> Sockets() {
  std::vector<SocketEntry> out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  int self = dirfd(d);
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Leaves out . and .., which are not numbers, and the descriptor opened here to list the
    // directory.
    if (end == e->d_name || *end != '\0' || fd == self) continue;
    if (ino_t ino = Inode(self, e->d_name); ino != 0) out.push_back({static_cast<int>(fd), ino});
  }
  closedir(d);
  return out;
}

int FindNewSocket(const std::vector<SocketEntry>& before, int port) {
  std::vector<SocketEntry> found;
  for (const SocketEntry& s : Sockets()) {
    if (std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.ino == s.ino; })) {
      continue;
    }
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(s.fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage peer{};
    len = sizeof(peer);
    if (getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int peer_port = -1;
    if (peer.ss_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    } else if (peer.ss_family != AF_UNIX) {
      continue;
    }
    // A local socket has no port, so its peer_port is still -1 and this test lets it through.
    if (port != 0 && peer_port >= 0 && peer_port != port) continue;
    found.push_back(s);
  }
  // Two candidates are as bad as none, as nothing tells which is the connection's. The inode is
  // read again because the number may have changed hands since the listing.
  if (found.size() != 1 || InodeOf(found[0].fd) != found[0].ino) return -1;
  return found[0].fd;
}

// The caller owns the returned descriptor and has to close it.
int NewSocket(const std::vector<SocketEntry>& before, int port) {
  int fd = FindNewSocket(before, port);
  if (fd < 0) return -1;
  ino_t ino = InodeOf(fd);
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // The number may have been closed and reused in between.
  if (dup >= 0 && InodeOf(dup) != ino) {
    close(dup);
    dup = -1;
  }
  return dup;
}

SocketState Peek(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return SocketState::kQuiet;
  // Tested before POLLIN, because a closed socket can be readable too.
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return SocketState::kClosed;
  return (p.revents & POLLIN) != 0 ? SocketState::kPending : SocketState::kQuiet;
}

// Keys match in any case and the first match wins. Inside braces a semicolon is plain text and }}
// stands for one brace: DATABASE={a}}b;c} gives a}b;c.
std::string ConnValue(std::string_view s, std::string_view key) {
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string_view k = trim(s.substr(i, eq - i));
    std::string value;
    std::size_t j = eq + 1;
    if (j < s.size() && s[j] == '{') {
      for (++j; j < s.size(); ++j) {
        if (s[j] == '}') {
          if (j + 1 < s.size() && s[j + 1] == '}') {
            value += '}';
            ++j;
            continue;
          }
          ++j;
          break;
        }
        value += s[j];
      }
      j = std::min(s.find(';', j), s.size());
    } else {
      std::size_t semi = std::min(s.find(';', j), s.size());
      value = std::string(trim(s.substr(j, semi - j)));
      j = semi;
    }
    if (same(k, key)) return value;
    i = j + 1;
  }
  return {};
}

}  // namespace sqlclient::internal
