#pragma once
// A connection's socket: whole writes, whole reads, whole TDS messages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tdsfake::internal {

bool SendAll(int fd, std::string_view data);
bool RecvAll(int fd, char* p, std::size_t n);

struct Message {
  std::uint8_t type = 0;
  std::string payload;
};

// One whole message, its packets joined; false when the peer is gone.
bool ReadMessage(int fd, Message* m);

}  // namespace tdsfake::internal
