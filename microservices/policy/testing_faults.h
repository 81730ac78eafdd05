#pragma once
// Test support for the binary while something fails under it: the peers it
// calls stood in for, the requests that make an agent's tier and its runs,
// raw answers on connections of their own, the run events read back, and
// a flow of requests across a server's restart.

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "microservices/common/qalmsg/runhistory.h"
#include "microservices/policy/testing.h"
#include "shared/sqlclient/sqlclient.h"
#include "shared/wyrerr/wyrerr.h"
#include "testing/fakepeer/dataservices.h"
#include "testing/fakepeer/fakepeer.h"

namespace policymain::test {

inline constexpr char kRegister[] = "/api/v1/policy/agents/register";
inline constexpr char kAddTier[] = "/api/v1/policy/tiers/add";
inline constexpr char kTrigger[] = "/api/v1/policy/tiers/trigger_job";
inline constexpr char kJobReport[] = "/api/v1/policy/jobs/agent_update_job_status";
inline constexpr char kStats[] = "/api/v1/policy/runs/update_migration_stats";
inline constexpr char kEvents[] = "ReportingEvents";
inline constexpr char kAgent[] = "faultagent";

// The text between `"key":"` and the next quote of `body`; "" without.
std::string Field(const std::string& body, const std::string& key);

// The run events of `run` among `messages`, in their order.
std::vector<qalmsg::DbRunHistory> RunEvents(const std::vector<Message>& messages,
                                            qalmsg::RunIDT run);
std::string EventsText(const std::vector<qalmsg::DbRunHistory>& events);

// A raw answer: its status, and whether the body is exactly as long as its
// Content-Length says.
struct RawAnswer {
  int status = 0;
  bool whole = false;
  std::string body;
};
RawAnswer ParseRaw(const std::string& bytes);

// A loopback connection to `port`, begun without waiting for it: -1 when
// no socket is left.
int ConnectSoon(int port);

// Every byte of `bytes` sent on the blocking socket `fd`; false once the
// peer has closed or the send time-out has passed.
bool SendAll(int fd, std::string_view bytes);

// The test's own limit on open files raised to its hard one, for the
// connections it opens; false when even that is below `want`.
bool RaiseOwnFileLimit(rlim_t want);

// A write lock on a table, held by a session of the test's own from its
// making to Release or its end (before the requests it holds are waited
// for, when made after them).
class TableLock {
 public:
  TableLock(const sqlclient::DB& db, const std::string& table);
  ~TableLock() { (void)Release(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  // Why the lock was not taken; nullptr once held.
  const wyrerr::Err& err() const { return err_; }
  wyrerr::Err Release();

 private:
  std::optional<sqlclient::Tx> tx_;
  wyrerr::Err err_;
};

class Faults : public Binary {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Up();

  restclient::Reply Post(const std::string& path, const std::string& body, const char* roles,
                         const char* type = "uauth") const;
  void RegisterAgent();
  restclient::Reply AddAccount(const std::string& name) const;
  // An agent with a cloud account and a policy: the body of a tier add on
  // its volume "V:".
  std::string TierBody();
  // The same with the tier added: its id.
  std::string World();
  // One request on a connection of its own, given `timeout` for its whole
  // answer; status 0 when none came.
  RawAnswer Send(const std::string& path, const std::string& body = "",
                 const char* roles = "readadmin",
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // A manual start of the tier's run: the run's id.
  std::string Trigger(const std::string& tier);
  // The body of an agent's report on the run.
  static std::string ReportBody(const std::string& tier, const std::string& run,
                                const std::string& status, const std::string& details = "");
  restclient::Reply Report(const std::string& tier, const std::string& run,
                           const std::string& status, const std::string& details = "") const;
  restclient::Reply Stats(const std::string& run, int files, int bytes) const;
  // status|errordetails|filesmigrated|datasize| of the run's row.
  std::string Row(const std::string& run);

  // Waits until the topic holds an event of `run` that `wanted` takes after
  // offset `from`; every event of the run read on the way.
  std::vector<qalmsg::DbRunHistory> WaitForEvent(
      const std::string& bootstraps, std::int64_t from, const std::string& run,
      const std::function<bool(const qalmsg::DbRunHistory&)>& wanted);
  std::vector<qalmsg::DbRunHistory> WaitForEvent(const std::string& bootstraps, std::int64_t from,
                                                 const std::string& run, const std::string& status);
  // The binary's statements waiting for a table's lock.
  std::int64_t WaitingOnLocks();
  // The service's lines about the events it sent, for a failure's text.
  std::string SentLines() const;
  // The lowest offset the service says it sent an event of `topic` at, or
  // -1 when it says none.
  std::int64_t FirstSentOffset(const std::string& topic) const;

  // Sends the requests `request(i)` makes one after the other while
  // `restart` runs, until five in a row succeed after it has returned (two
  // minutes at most), each given 20 s for its whole answer. The outcomes in
  // order: the answer's status and body, or 0 and why there was none.
  struct Flow {
    std::vector<std::pair<int, std::string>> outcomes;
    size_t restartedAt = 0;  // outcomes before the restart had returned
  };
  Flow FlowAcross(const std::function<std::string(int)>& request,
                  const std::function<bool()>& restart);
  static void Summary(const Flow& flow);
  // Every outcome an answer: 200, or an error body with a code.
  static void ExpectClean(const Flow& flow);

  // An agent answer held until Release.
  fakepeer::Reply Held(fakepeer::Reply reply);
  void Release();

  fakepeer::FakeDataService data_;
  fakepeer::FakeMetadataService metadata_;
  fakepeer::FakeAgent agent_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool released_ = false;
};

}  // namespace policymain::test
