#pragma once
// Access tokens for a local stack: the master key read as the service reads
// it (the wrapped key unwrapped with the private key of the key directory),
// and a bearer token of one role signed with it, in the form the routes'
// token check accepts.

#include <chrono>
#include <string>
#include <string_view>

#include "shared/wyrerr/wyrerr.h"

namespace minttoken {

// `dir`/keys/eprivatekey.pem unwraps `dir`/.creds/.encQORKey: the layout
// scripts/run provisions. The key is for signing only; never print it.
wyrerr::Result<std::string> ReadMasterKey(const std::string& dir);

// A token of `role` ("readadmin", "executeadmin", "rootadmin" or "server")
// for `subject`, valid for `valid` from now: type "sauth" for "server",
// "uauth" for a user role, signed HS256 with `key`. Another role is an
// error.
wyrerr::Result<std::string> Mint(std::string_view role, std::string_view subject,
                                 std::string_view key, std::chrono::seconds valid);

}  // namespace minttoken
