#pragma once
// The scripted server's side of one connection, and what the connections
// share with the test.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/tdsfake/internal/channel.h"
#include "testing/tdsfake/internal/packets.h"
#include "testing/tdsfake/internal/requests.h"
#include "testing/tdsfake/internal/tokens.h"
#include "testing/tdsfake/tdsfake.h"

namespace tdsfake::internal {

using Step = Answer::Step;

struct Rule {
  Predicate when;
  Answer answer;
  int times = 0;  // 0: for good
  int used = 0;
};

// What the connections share with the test: the script and the records.
struct Hub {
  Options opts;
  tlscipher::SslCtxPtr tls;  // with a certificate
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Rule> rules;
  Answer fallback;
  bool refuse_logins = false;
  std::vector<Request> requests;
  std::vector<Login> logins;
  int connections = 0;

  // Runs the predicates under the lock: they must not call the server.
  Answer Pick(const Request& r);
  void Record(Request r);
  void AddLogin(Login login);

  // The login record of connection `number` (none when the records were
  // cleared meanwhile).
  template <class F>
  void EditLogin(int number, F f) {
    {
      std::lock_guard l(mu);
      for (Login& login : logins) {
        if (login.connection == number) f(login);
      }
    }
    cv.notify_all();
  }
};

// The state of one connection after its login.
class Conversation {
 public:
  Conversation(Hub* hub, int fd, int number)
      : hub_(hub), ch_(fd), number_(number), spid_(static_cast<std::uint16_t>(50 + number)) {}

  // False when the connection should end.
  bool Handshake();
  bool Next();

 private:
  enum class Wait { kGo, kAttention, kGone };

  bool Send(std::string_view payload) {
    return ch_.Send(Packets(kPacketReply, payload, packet_size_, spid_));
  }
  // Waits out a delay (or for good), watching for an attention.
  Wait WaitOut(std::optional<std::chrono::milliseconds> d);
  bool Acknowledge() {
    Request r;
    r.connection = number_;
    r.kind = Kind::kAttention;
    hub_->Record(std::move(r));
    Writer w;
    PutDone(w, kTokenDone, kDoneAttn, 0);
    return Send(w.str());
  }
  // Applies an answer's delay, hang or drop; false: do not answer.
  bool Hold(const Answer& a, bool* alive);

  void Steps(Writer& w, const Answer& a, bool in_proc, bool more_after);
  bool Batch(std::string_view payload);
  bool Rpc(std::string_view payload);
  bool Call(RpcCall& call, bool last, Writer& w, bool* alive);
  bool Transaction(std::string_view payload);
  std::string NextDescriptor() {
    std::string d(8, '\0');
    std::uint64_t v = ++descriptors_;
    for (int i = 0; i < 8; ++i) d[i] = static_cast<char>(v >> (8 * i));
    return d;
  }

  // The pre-login's answer and, when it says so, the TLS handshake.
  bool Encrypt(Encryption asked);

  Hub* hub_;
  Channel ch_;
  int number_;
  std::uint16_t spid_;
  std::size_t packet_size_ = 4096;
  struct Prepared {
    std::string sql;
    std::string declared;
  };
  std::map<std::int32_t, Prepared> handles_;
  std::int32_t next_handle_ = 1;
  std::string tx_;  // the open transaction's descriptor; empty without one
  std::uint64_t descriptors_ = 0;
};

}  // namespace tdsfake::internal
