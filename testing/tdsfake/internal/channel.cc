#include "testing/tdsfake/internal/channel.h"

#include <sys/socket.h>

#include <cerrno>

#include "testing/tdsfake/internal/packets.h"

namespace tdsfake::internal {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RecvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool ReadMessage(int fd, Message* m) {
  m->payload.clear();
  for (;;) {
    unsigned char h[kHeaderSize];
    if (!RecvAll(fd, reinterpret_cast<char*>(h), sizeof h)) return false;
    std::size_t len = (static_cast<std::size_t>(h[2]) << 8) | h[3];
    if (len < kHeaderSize) return false;
    std::string body(len - kHeaderSize, '\0');
    if (!body.empty() && !RecvAll(fd, body.data(), body.size())) return false;
    m->type = h[0];
    m->payload += body;
    if ((h[1] & kStatusIgnore) != 0) {
      m->payload.clear();  // the client dropped this message
      if ((h[1] & kStatusEom) != 0) continue;
    }
    if ((h[1] & kStatusEom) != 0) return true;
  }
}

}  // namespace tdsfake::internal
