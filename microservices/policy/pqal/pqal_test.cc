#include "microservices/policy/pqal/pqal.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shared/qlog/qlog.h"

namespace pqal {
namespace {

// The count is process-wide, so the cases run in this order and each one
// starts from what the one before left.
TEST(NewQALTest, PolicyThreadsSetsTheWorkerCount) {
  qlog::ResetForTest();
  qlog::SetLevelSource([] { return wyrerr::Result<std::string>(std::string("error")); });
  struct Case {
    std::optional<std::string> env;  // nullopt: unset
    std::int64_t workers;
  };
  const Case cases[] = {
      {std::nullopt, 1}, {"", 1},
      {"abc", 1},        {"4", 4},
      {"abc", 4},  // ignored: the last valid count stays
      {"+2", 2},         {" 4", 2},
      {"4 ", 2},         {"99999999999999999999", 2},  // overflow
      {"0", 0},          {"-1", -1},
      {"0003", 3},       {"1", 1},  // back to the load-time count, so a repeated run starts alike
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    if (c.env) {
      setenv("POLICY_THREADS", c.env->c_str(), 1);
    } else {
      unsetenv("POLICY_THREADS");
    }
    QAL qal = NewQAL();
    ASSERT_NE(qal.CloudBrokers, nullptr);
    EXPECT_EQ(qal.CloudBrokers->NumWorkers(), c.workers);
    qal.Stop();
    qal.Stop();  // the stop sequence and the process exit may both call it
  }
  unsetenv("POLICY_THREADS");
  qlog::ResetForTest();
}

}  // namespace
}  // namespace pqal
