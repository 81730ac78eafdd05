#pragma once
// The pre-login and LOGIN7 messages (MS-TDS 2.2.6.4-2.2.6.5).

#include <string>
#include <string_view>

#include "testing/tdsfake/tdsfake.h"

namespace tdsfake::internal {

struct PreLoginAsk {
  Encryption encryption = Encryption::kOff;
  bool mars = false;
};
bool ParsePreLogin(std::string_view payload, PreLoginAsk* out);
// The server's answer, with `encryption` as its ENCRYPTION option.
std::string PreLoginReply(Encryption encryption);

// Fills the login fields of `out` (not connection, encryption, mars);
// `password` gets the password in UTF-16LE, its obfuscation undone.
bool ParseLogin7(std::string_view payload, Login* out, std::string* password);

}  // namespace tdsfake::internal
