#pragma once
// Test support: the real policy binary run on the local services, each test
// with a store tree, a database and keys of its own, and what the binary did
// read back from its output, the store, the database and the Kafka mock
// cluster of the local services.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/qzk/testing.h"
#include "shared/sqlclient/sqlclient.h"
#include "testing/restclient/restclient.h"
#include "testing/testenv/testenv.h"

namespace policymain::test {

// A listening socket on a free port of all interfaces (closed with the object).
struct Listener {
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd = -1;
  int port = 0;
};

// The status line of a GET on loopback; "" when refused.
std::string StatusLine(int port, const std::string& target);

size_t Count(const std::string& s, const std::string& what);

// The positions of `lines` in `out`; npos where one is missing or out of order.
std::vector<size_t> InOrder(const std::string& out, const std::vector<std::string>& lines);

// A log line's message part as the binary writes it: msg="[text]".
std::string Msg(const std::string& text);

// ---- the Kafka cluster of the local services ----

struct Message {
  std::int64_t offset = 0;
  std::optional<std::string> key, value;
};
using MessagesDone = std::function<bool(const std::vector<Message>&)>;

// The offset the next message on partition 0 of `topic` gets.
std::int64_t EndOffset(const std::string& bootstraps, const std::string& topic);

// The messages of partition 0 of `topic` from offset `from` on, read until
// `done` holds for those read so far or `wait` has passed. The cluster is
// shared by every test running: callers pick their own messages by content.
std::vector<Message> ReadTopic(const std::string& bootstraps, const std::string& topic,
                               std::int64_t from, const MessagesDone& done,
                               std::chrono::milliseconds wait = std::chrono::seconds(15));

// ---- the binary ----

class Binary : public qzk::test::StoreTest {
 protected:
  // A node tree, a database name, key files in keys/, the master key wrapped
  // in .creds/.encQORKey, the agent client's certificates in certs/ and the
  // database parameters in the store; the binary's environment in env_.
  void SetUp() override;
  // Kills a binary still running and drops the database.
  void TearDown() override;

  int RestPort() const;
  int PprofPort() const;

  // The Kafka mock cluster of the local services as the binary's brokers
  // (the store's "kafkauri", "kafkasecuremode" no); skips the test when the
  // cluster is not running.
  void UseKafka();
  std::string KafkaBootstrap() const;
  // The data and metadata services' base addresses ("http://host:port").
  void UsePeers(const std::string& data_url, const std::string& metadata_url);

  // Starts the binary in the test's directory with env_, its standard output
  // and error in Output().
  void Start();
  // Exit status, or -1 when the process still runs after `wait`.
  int Wait(std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Waits until the REST port answers, while the process lives.
  bool WaitServing();
  // Start, WaitServing, SIGTERM, Wait: the exit status (-2: never served).
  int StartAndStop();
  // Sends `sig` to the running binary.
  void Signal(int sig);
  bool Running() const { return pid_ > 0; }
  std::string Output() const;
  // Of the running binary: a figure of /proc/<pid>/status, a size in KiB
  // ("VmRSS", "VmHWM") or a count ("Threads"), -1 when missing; its open
  // descriptors, and its limit on open files as /proc/<pid>/limits gives it
  // ("soft hard").
  long StatusKiB(std::string_view field) const;
  int OpenFds() const;
  std::string FileLimits() const;
  // Waits until Output() holds `text` at least `times` times; false when the
  // time is up or the process ended first.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds wait = std::chrono::seconds(30), size_t times = 1);

  // A token of `type` ("uauth" or "sauth") with `roles`, valid for an hour,
  // signed with the test's master key.
  std::string Token(std::string_view roles, std::string_view type = "uauth") const;
  restclient::Headers Bearer(std::string_view roles, std::string_view type = "uauth") const;
  restclient::Client Rest() const { return restclient::Client(RestPort()); }

  // Every node below the test's prefix with its data and version.
  std::map<std::string, std::string> Tree();
  // "`database`.`table`" of the test's database.
  std::string Table(std::string_view name) const;
  // Rows of `sql` with `args` bound, each row's `columns` joined by "|" (a
  // trailing one too); NULL as "NULL". A failed query fails the test.
  template <class... A>
  std::vector<std::string> Query(const std::string& sql, int columns, const A&... args) {
    return Collect(sql, columns, admin_db_.Query(sql, args...));
  }
  // Rows of a query on information_schema whose one argument is the test's
  // database name.
  std::vector<std::string> Rows(const std::string& sql, int columns) {
    return Query(sql, columns, db_name_);
  }
  // The database's tables, views, columns, indexes and triggers, and the row
  // count of each table.
  std::vector<std::string> Schema();
  bool DatabaseExists();

  const testenv::Env* env_file_ = nullptr;
  std::string db_name_;
  sqlclient::DB admin_db_;
  std::map<std::string, std::string> env_;
  // The limit on open files the binary starts under, as `prlimit
  // --nofile=soft:hard` sets it; unset: the test's own.
  std::optional<rlimit> nofile_;
  std::string master_;  // the provisioned master key, unwrapped
  pid_t pid_ = -1;
  // The two ports stay bound until the first Start: stand-ins a test starts
  // before the binary bind port 0 and could be handed the REST port.
  std::optional<Listener> rest_hold_, pprof_hold_;

 private:
  std::vector<std::string> Collect(const std::string& sql, int columns,
                                   wyrerr::Result<sqlclient::Rows> rows);
};

}  // namespace policymain::test
