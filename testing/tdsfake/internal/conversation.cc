/*
 * Plays the server's part of a connection after its login: reads one client message, turns it into
 * a Request, takes a scripted answer from the hub and writes it back as a token stream.
 * Attentions, transaction requests, sp_unprepare and executions of unknown handles get built-in
 * replies and use up no rule. The hub is shared between connections and guarded by its mutex,
 * while prepared handles and the open transaction belong to a single conversation. False from Next
 * ends the connection.
 */
#include "testing/tdsfake/internal/conversation.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tdsfake::internal {
namespace {

// The output parameter of sp_prepare and sp_prepexec, named as the server
// names it in its RETURNVALUE whether or not the call named it.
constexpr std::string_view kHandleParam = "@handle";
// "Transaction ... was deadlocked ... and has been chosen as the deadlock
// victim": the server rolls the whole transaction back.
constexpr std::int32_t kDeadlockVictim = 1205;

bool HasError(const Answer& a) {
  return std::any_of(a.steps().begin(), a.steps().end(),
                     [](const Step& s) { return s.what == Step::What::kError; });
}

std::string TextOf(const Param& p) {
  const auto* s = std::get_if<std::string>(&p.value.data());
  return s != nullptr ? *s : std::string();
}

// A value that is not an integer gives 0, which finds no prepared statement because handles are
// numbered from 1.
std::int32_t IntOf(const Param& p) {
  const auto* v = std::get_if<std::int64_t>(&p.value.data());
  return v != nullptr ? static_cast<std::int32_t>(*v) : 0;
}

}  // namespace

// The first live rule whose predicate holds wins, so the order of the rules matters. Only a match
// counts as a use: with times = 2, a rule answers two matching requests and the third falls
// through to later rules or the fallback. The answer is returned by value, so the caller can go on
// using it after the lock is released.
Answer Hub::Pick(const Request& r) {
  std::lock_guard l(mu);
  for (Rule& rule : rules) {
    if (rule.times > 0 && rule.used >= rule.times) continue;
    if (!rule.when(r)) continue;
    ++rule.used;
    return rule.answer;
  }
  return fallback;
}

void Hub::Record(Request r) {
  {
    std::lock_guard l(mu);
    requests.push_back(std::move(r));
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a mutex
  // still held here.
  cv.notify_all();
}

void Hub::AddLogin(Login login) {
  {
    std::lock_guard l(mu);
    logins.push_back(std::move(login));
  }
  cv.notify_all();
}

// With no duration the timeout stays -1 and only the client can end the wait. Otherwise the
// deadline is on the steady clock, so changes to the system time do not stretch it, and a
// remainder below one millisecond truncates to 0 and counts as over.
Conversation::Wait Conversation::WaitOut(std::optional<std::chrono::milliseconds> d) {
  auto until = d ? std::chrono::steady_clock::now() + *d : std::chrono::steady_clock::time_point{};
  for (;;) {
    int timeout = -1;
    if (d) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wait::kGo;
      timeout = static_cast<int>(left.count());
    }
    int n = ch_.Wait(timeout);
    if (n < 0) return Wait::kGone;
    if (n == 0) return Wait::kGo;
    Message m;
    if (!ch_.ReadMessage(&m)) return Wait::kGone;
    if (m.type == kPacketAttention) return Wait::kAttention;
    std::fprintf(stderr, "tdsfake: connection %d: a request (type %d) before the answer\n", number_,
                 m.type);
    // Any message but an attention ends the connection here, since the current request has not
    // been answered yet.
    return Wait::kGone;
  }
}

// On true the caller goes on to answer and `alive` is left untouched. On false nothing more may be
// written for this request, and `alive` tells whether the connection survives: a drop ends it,
// while an attention that was acknowledged cancels the answer and keeps the connection open.
bool Conversation::Hold(const Answer& a, bool* alive) {
  if (a.drops()) {
    *alive = false;
    return false;
  }
  if (!a.hangs() && a.delay().count() <= 0) return true;
  Wait w = WaitOut(a.hangs() ? std::nullopt : std::optional(a.delay()));
  if (w == Wait::kGo) return true;
  *alive = w == Wait::kAttention && Acknowledge();
  return false;
}

// Inside a procedure, DONEINPROC tokens carry the "more" flag because the caller's DONEPROC closes
// the reply. In a batch the last step clears it: a result set of 3 rows followed by a count of 5
// gives DONE(more, count 3), then DONE(count 5).
void Conversation::Steps(Writer& w, const Answer& a, bool in_proc, bool more_after) {
  const std::uint8_t done = in_proc ? kTokenDoneInProc : kTokenDone;
  const auto& steps = a.steps();
  // A batch without steps still needs one DONE to end its reply; in a procedure the caller's
  // DONEPROC does that.
  if (steps.empty() && !in_proc) {
    PutDone(w, done, more_after ? kDoneMore : 0, 0);
    return;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    bool last = i + 1 == steps.size();
    std::uint16_t more = in_proc || !last || more_after ? kDoneMore : 0;
    switch (s.what) {
      case Step::What::kRows:
        PutColMetadata(w, s.columns);
        for (const auto& row : s.rows) PutRow(w, s.columns, row);
        PutDone(w, done, more | kDoneCount, s.rows.size());
        break;
      case Step::What::kCount:
        PutDone(w, done, more | kDoneCount, static_cast<std::uint64_t>(s.count));
        break;
      case Step::What::kDone:
        PutDone(w, done, more, 0);
        break;
      case Step::What::kError:
        PutMessage(w, kTokenError, s.number, s.state, s.cls, s.message);
        // Clearing tx_ makes a later commit fail with 3902, as it does when nothing was begun.
        // Without an open transaction only the error goes out.
        if (s.number == kDeadlockVictim && !tx_.empty()) {
          // The server has rolled the victim's transaction back.
          PutEnvChangeBytes(w, kEnvRollbackTx, "", tx_);
          tx_.clear();
        }
        PutDone(w, done, more | kDoneError, 0);
        break;
      case Step::What::kInfo:
        PutMessage(w, kTokenInfo, s.number, s.state, s.cls, s.message);
        // An info message has no DONE of its own, so one is added only where the batch would
        // otherwise end without it.
        if (last && !in_proc) PutDone(w, done, more, 0);
        break;
    }
  }
}

bool Conversation::Next() {
  Message m;
  if (!ch_.ReadMessage(&m)) return false;
  switch (m.type) {
    case kPacketBatch:
      return Batch(m.payload);
    case kPacketRpc:
      return Rpc(m.payload);
    case kPacketTransaction:
      return Transaction(m.payload);
    case kPacketAttention:
      // The answer had gone out whole; the client drops what it did not read.
      return Acknowledge();
    default:
      std::fprintf(stderr, "tdsfake: connection %d: packet type %d, which it does not speak\n",
                   number_, m.type);
      return false;
  }
}

bool Conversation::Batch(std::string_view payload) {
  Request r;
  r.connection = number_;
  r.kind = Kind::kBatch;
  if (!ParseBatch(payload, &r.sql)) {
    std::fprintf(stderr, "tdsfake: connection %d: a batch it cannot read\n", number_);
    return false;
  }
  // The rule is picked before the request is recorded, so a test that sees the record knows the
  // choice is already made. Recording comes before Hold, which makes the request visible while its
  // answer is delayed or hanging.
  Answer a = hub_->Pick(r);
  hub_->Record(r);
  bool alive = true;
  if (!Hold(a, &alive)) return alive;
  Writer w;
  Steps(w, a, false, false);
  return Send(w.str());
}

// One message may carry several calls; their replies gather in one writer and go out together.
// When a call is dropped or cancelled, the replies gathered before it are discarded and the calls
// after it are not run.
bool Conversation::Rpc(std::string_view payload) {
  std::vector<RpcCall> calls;
  std::string error;
  if (!ParseRpc(payload, &calls, &error)) {
    std::fprintf(stderr, "tdsfake: connection %d: an RPC it cannot read: %s\n", number_,
                 error.c_str());
    return false;
  }
  Writer w;
  bool alive = true;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!Call(calls[i], i + 1 == calls.size(), w, &alive)) return alive;
  }
  return Send(w.str());
}

// Returns true when the call's reply is in `w` and the next call may run. The procedure name
// decides which parameters are the statement, its declarations and its arguments; a known name
// with too few parameters is treated as an ordinary procedure with everything as arguments.
bool Conversation::Call(RpcCall& call, bool last, Writer& w, bool* alive) {
  Request r;
  r.connection = number_;
  r.kind = Kind::kRpc;
  r.proc = call.proc;
  auto& ps = call.params;
  auto args_from = [&](std::size_t first) {
    // Moves the parameters out of the call, so the leading ones must be read with TextOf or IntOf,
    // not taken from here.
    for (std::size_t i = first; i < ps.size(); ++i) r.args.push_back(std::move(ps[i]));
  };
  const std::uint16_t more = last ? 0 : kDoneMore;
  enum class Shape { kExec, kPrepare, kPrepExec, kUnprepare } shape = Shape::kExec;
  std::optional<std::string> unknown_handle;
  if (r.proc == "sp_executesql" && !ps.empty()) {
    r.sql = TextOf(ps[0]);
    if (ps.size() > 1) r.declared = TextOf(ps[1]);
    args_from(2);
  } else if ((r.proc == "sp_prepare" || r.proc == "sp_prepexec") && ps.size() >= 3) {
    shape = r.proc == "sp_prepare" ? Shape::kPrepare : Shape::kPrepExec;
    r.declared = TextOf(ps[1]);
    // The parameters are the output handle, the declarations and the statement, in that order; for
    // sp_prepexec the arguments start at index 3.
    r.sql = TextOf(ps[2]);
    if (shape == Shape::kPrepExec) args_from(3);
  } else if (r.proc == "sp_execute" && !ps.empty()) {
    r.handle = IntOf(ps[0]);
    auto it = handles_.find(r.handle);
    if (it != handles_.end()) {
      r.sql = it->second.sql;
      r.declared = it->second.declared;
    } else {
      unknown_handle =
          "Could not find prepared statement with handle " + std::to_string(r.handle) + ".";
    }
    args_from(1);
  } else if (r.proc == "sp_unprepare" && !ps.empty()) {
    shape = Shape::kUnprepare;
    r.handle = IntOf(ps[0]);
    auto it = handles_.find(r.handle);
    if (it != handles_.end()) {
      r.sql = it->second.sql;
      r.declared = it->second.declared;
      handles_.erase(it);
    }
  } else {
    args_from(0);
  }

  if (shape == Shape::kUnprepare) {
    hub_->Record(std::move(r));
    PutReturnStatus(w, 0);
    PutDone(w, kTokenDoneProc, more, 0);
    return true;
  }
  if (unknown_handle) {
    hub_->Record(std::move(r));
    PutMessage(w, kTokenError, 8179, 4, 16, *unknown_handle);
    PutReturnStatus(w, 1);
    PutDone(w, kTokenDoneProc, more | kDoneError, 0);
    return true;
  }
  Answer a = hub_->Pick(r);
  const bool failed = HasError(a);
  // A failed sp_prepare yields no handle, but sp_prepexec yields one even when its answer holds an
  // error. Numbers only go up, so an unprepared handle is not given out again.
  if (shape == Shape::kPrepExec || (shape == Shape::kPrepare && !failed)) {
    r.handle = next_handle_++;
    handles_[r.handle] = {r.sql, r.declared};
  }
  // Copied out because the request is moved into the records on the next line, and the reply still
  // needs the number.
  const std::int32_t handle = r.handle;
  hub_->Record(std::move(r));
  if (!Hold(a, alive)) return false;
  if (shape == Shape::kPrepare) {
    // SQL Server compiles here: an error fails the prepare; a result
    // set's columns are the metadata asked for.
    for (const Step& s : a.steps()) {
      if (s.what == Step::What::kError || s.what == Step::What::kInfo) {
        PutMessage(w, s.what == Step::What::kError ? kTokenError : kTokenInfo, s.number, s.state,
                   s.cls, s.message);
      }
    }
    if (!failed) {
      // Only the first result set is described, and its rows are not sent.
      auto rows = std::find_if(a.steps().begin(), a.steps().end(),
                               [](const Step& s) { return s.what == Step::What::kRows; });
      if (rows != a.steps().end()) PutColMetadata(w, rows->columns);
    }
    PutReturnStatus(w, failed ? 1 : 0);
    if (!failed) PutReturnValueInt(w, 0, kHandleParam, handle);
    PutDone(w, kTokenDoneProc, more | (failed ? kDoneError : 0), 0);
    return true;
  }
  // The flags mark the steps as inside a procedure with more to follow; the return status, the
  // handle and the closing DONEPROC must come after them.
  Steps(w, a, true, true);
  PutReturnStatus(w, failed ? 1 : 0);
  if (shape == Shape::kPrepExec) PutReturnValueInt(w, 0, kHandleParam, handle);
  PutDone(w, kTokenDoneProc, more | (failed ? kDoneError : 0), 0);
  return true;
}

// The request is recorded, then answered from tx_ alone. A begin announces a new descriptor as the
// new value; commit and rollback send the old one back and clear it. A rollback with nothing open
// succeeds with a plain DONE.
bool Conversation::Transaction(std::string_view payload) {
  TransactionAsk ask;
  if (!ParseTransaction(payload, &ask)) {
    std::fprintf(stderr, "tdsfake: connection %d: a transaction request it cannot read\n", number_);
    return false;
  }
  Request r;
  r.connection = number_;
  r.kind = Kind::kTransaction;
  r.proc = ask.what;
  r.begins_next = ask.begins_next;
  hub_->Record(std::move(r));
  Writer w;
  if (ask.what == "begin") {
    tx_ = NextDescriptor();
    PutEnvChangeBytes(w, kEnvBeginTx, tx_, "");
  } else if (ask.what == "commit" && tx_.empty()) {
    PutMessage(w, kTokenError, 3902, 1, 16,
               "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.");
    PutDone(w, kTokenDone, kDoneError, 0);
    return Send(w.str());
  } else if (ask.what == "commit" || ask.what == "rollback") {
    if (!tx_.empty()) {
      PutEnvChangeBytes(w, ask.what == "commit" ? kEnvCommitTx : kEnvRollbackTx, "", tx_);
      tx_.clear();
    }
    // The old transaction is closed before the next one opens, so the client sees both changes in
    // order and ends up holding the new descriptor.
    if (ask.begins_next) {
      tx_ = NextDescriptor();
      PutEnvChangeBytes(w, kEnvBeginTx, tx_, "");
    }
  } else {
    PutMessage(w, kTokenError, 3902, 1, 16, "tdsfake: transaction " + ask.what + " is not spoken");
    PutDone(w, kTokenDone, kDoneError, 0);
    return Send(w.str());
  }
  PutDone(w, kTokenDone, 0, 0);
  return Send(w.str());
}

}  // namespace tdsfake::internal
