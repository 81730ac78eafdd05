#pragma once
// The request bodies after the login: SQL batches, RPCs with their typed
// arguments, and the transaction manager's requests (MS-TDS 2.2.6).

#include <string>
#include <string_view>
#include <vector>

#include "testing/tdsfake/internal/packets.h"
#include "testing/tdsfake/tdsfake.h"

namespace tdsfake::internal {

// Skips ALL_HEADERS (TDS 7.2+) at the start of a request.
bool SkipAllHeaders(Reader& r);

bool ParseBatch(std::string_view payload, std::string* text);

// One procedure call of an RPC request.
struct RpcCall {
  std::string proc;  // by name, or the name of its ProcID
  std::vector<Param> params;
};
// `error` says what could not be read.
bool ParseRpc(std::string_view payload, std::vector<RpcCall>* calls, std::string* error);

struct TransactionAsk {
  std::string what;  // "begin", "commit", "rollback", or "request <n>"
  bool begins_next = false;
};
bool ParseTransaction(std::string_view payload, TransactionAsk* out);

}  // namespace tdsfake::internal
