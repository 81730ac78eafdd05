/*
 * Sends rate-limit reports to the event task and checks the totals it logs per client. One test
 * drives a queue and its task directly; the other two go through Init, ReportEvent and Fini. The
 * task is ended before the log is read, by Close and join or by Fini, so that no line is still to
 * come.
 */
#include "microservices/policy/throttle/throttle.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/qlog/qlog.h"
#include "testing/wyrtest/wyrtest.h"

namespace throttle {
namespace {

using wyrtest::LogCapture;

// The last totals line of a client, from "Client:" to the closing quote.
std::string LastTotals(const LogCapture& log, const std::string& client) {
  const std::vector<std::string> lines = log.Lines();
  const std::string key = "Client: " + client + ",";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto at = it->find(key);
    if (at != std::string::npos) return it->substr(at, it->find('"', at) - at);
  }
  return "";
}

TEST(ThrottleTest, KeepsRunningTotalsPerClient) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  LogCapture log;
  auto events = std::make_shared<EventQueue>();
  std::jthread task = ThrottleEventManager(events);
  // The two "wrap" reports show that the totals are unsigned 64-bit sums: kMax + 2 wraps to 1 and
  // kMax + 3 to 2.
  const EventDataT reports[] = {
      {"10.0.0.5", 10, 2},  {"10.0.0.6", 7, 0}, {"10.0.0.5", 5, 1},
      {"wrap", kMax, kMax}, {"wrap", 2, 3},
  };
  for (const EventDataT& r : reports) ASSERT_TRUE(events->Send(r));
  events->Close();
  task.join();
  EXPECT_EQ(LastTotals(log, "10.0.0.5"), "Client: 10.0.0.5, total: 15, rejected: 3");
  EXPECT_EQ(LastTotals(log, "10.0.0.6"), "Client: 10.0.0.6, total: 7, rejected: 0");
  EXPECT_EQ(LastTotals(log, "wrap"), "Client: wrap, total: 1, rejected: 2");
  EXPECT_FALSE(events->Send({"late", 1, 1}));
}

TEST(ThrottleTest, TotalsFromConcurrentReporters) {
  LogCapture log;
  Init();
  constexpr int kThreads = 8;
  constexpr int kReports = 300;
  const std::vector<std::string> clients = {"c1", "c2", "c3"};
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kReports; ++i) {
      // The same formulas as in the reporters below: t = 0, i = 4 adds 5 to the total of c2 and 1
      // to its rejected. The sums do not depend on the order in which the threads report.
      auto& w = want[clients[(t + i) % clients.size()]];
      w.first += static_cast<std::uint64_t>(i + 1);
      w.second += static_cast<std::uint64_t>(i % 3);
    }
  }
  {
    // Leaving this scope joins the reporters, so every report is made before Fini.
    std::vector<std::jthread> reporters;
    for (int t = 0; t < kThreads; ++t) {
      reporters.emplace_back([&, t] {
        for (int i = 0; i < kReports; ++i) {
          ReportEvent({clients[(t + i) % clients.size()], static_cast<std::uint64_t>(i + 1),
                       static_cast<std::uint64_t>(i % 3)});
        }
      });
    }
  }
  Fini();
  for (const auto& [client, w] : want) {
    EXPECT_EQ(LastTotals(log, client), "Client: " + client + ", total: " + std::to_string(w.first) +
                                           ", rejected: " + std::to_string(w.second));
  }
  EXPECT_EQ(log.Count("Client: "), kThreads * kReports);
}

TEST(ThrottleTest, FiniOnceAndReportsAfterItAreDropped) {
  LogCapture log;
  Init();
  Init();  // a running task is kept, not doubled
  ReportEvent({"a", 1, 0});
  {
    // Two calls at once and a third after both: each must return, though there is one task to end.
    std::jthread f1([] { Fini(); });
    std::jthread f2([] { Fini(); });
  }
  Fini();
  // Returns at once instead of waiting for a task that has ended.
  ReportEvent({"a", 1, 0});
  EXPECT_EQ(log.Count("Client: a, total: 1, rejected: 0"), 1);
  EXPECT_EQ(log.Count("Rate-limit report of a dropped"), 1);
}

}  // namespace
}  // namespace throttle
