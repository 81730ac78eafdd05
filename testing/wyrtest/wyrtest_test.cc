/*
 * Checks the matchers, Describe, the printers and both captures, mostly against two shared errors:
 * a coded one with a plain cause, and a plain one. Explain runs a matcher that has to reject its
 * value and returns the reason given, so the failure texts are tested as well as the verdicts. The
 * capture tests log through qlog itself and leave it to the destructors to put the logger back.
 */
#include "testing/wyrtest/wyrtest.h"

#include <thread>

#include "shared/qlog/qlog.h"

namespace wyrtest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

const wyrerr::Err kCoded =
    wyrerr::New(wyrerr::ErrDBAccessFailed, "Error listing tiers", wyrerr::Plain("gone away"));
const wyrerr::Err kPlain = wyrerr::Plain("connection refused");

// What a matcher says about a value it rejects.
template <class M, class T>
std::string Explain(const M& m, const T& value) {
  ::testing::StringMatchResultListener listener;
  // An accepted value fails the test here, since the matcher would then have no rejection to
  // explain.
  EXPECT_FALSE(::testing::ExplainMatchResult(m, value, &listener));
  return listener.str();
}

TEST(Matchers, ErrorsAndResults) {
  const wyrerr::Result<int> value = 7;
  const wyrerr::Result<int> failed = kCoded;
  EXPECT_THAT(wyrerr::Err(), IsOk());
  EXPECT_THAT(value, IsOk());
  EXPECT_THAT(kPlain, Not(IsOk()));
  EXPECT_THAT(failed, Not(IsOk()));

  EXPECT_THAT(kCoded, HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(failed, HasCode(wyrerr::ErrDBAccessFailed));
  EXPECT_THAT(kCoded, Not(HasCode(wyrerr::ErrDBUpdateFailed)));
  EXPECT_THAT(kPlain, Not(HasCode(wyrerr::ErrDBAccessFailed)));
  // A result that holds a value has no error, so a check for a code must reject it and not crash
  // on the null.
  EXPECT_THAT(value, Not(HasCode(wyrerr::ErrDBAccessFailed)));

  EXPECT_THAT(kCoded, HasMessage("Error listing tiers"));
  EXPECT_THAT(kCoded, Not(HasMessage("Error listing")));  // the whole message
  EXPECT_THAT(failed, HasMessage(HasSubstr("tiers")));
  EXPECT_THAT(kPlain, Not(HasMessage("connection refused")));  // not coded

  EXPECT_THAT(kPlain, HasText("connection refused"));
  // The whole text joins code, message and cause: "code: message, cause".
  EXPECT_THAT(kCoded, HasText("ErrDBAccessFailed: Error listing tiers, gone away"));
  EXPECT_THAT(failed, HasText(::testing::StartsWith("ErrDBAccessFailed: ")));
  // The wildcard accepts any text, so only the check for a missing error can make HasText reject
  // this.
  EXPECT_THAT(value, Not(HasText(::testing::_)));

  EXPECT_THAT(kCoded, HasCauses(SizeIs(1)));
  // A coded error without causes still matches, with an empty list; HasCauses does not demand a
  // cause.
  EXPECT_THAT(wyrerr::New(wyrerr::ErrDBAccessFailed, "x"), HasCauses(IsEmpty()));
}

TEST(Matchers, FailuresNameTheError) {
  EXPECT_THAT(Explain(IsOk(), kPlain), HasSubstr("connection refused"));
  EXPECT_THAT(Explain(HasCode(wyrerr::ErrDBUpdateFailed), kCoded),
              HasSubstr("ErrDBAccessFailed: Error listing tiers"));
  EXPECT_THAT(Explain(HasCode(wyrerr::ErrDBUpdateFailed), kPlain),
              HasSubstr("not coded: connection refused"));
  // A null error takes the other branch of the explanation than the uncoded one above.
  EXPECT_THAT(Explain(HasMessage("other"), wyrerr::Err()), HasSubstr("there is no error"));
}

TEST(DescribeTest, TheChainInOneLine) {
  EXPECT_EQ(Describe(nullptr), "ok");
  EXPECT_EQ(Describe(kPlain), "connection refused");
  // The cause of kCoded, "gone away", comes out before its sibling kPlain, which pins the
  // depth-first order.
  EXPECT_EQ(Describe(wyrerr::New(wyrerr::ErrCreateFailed, "outer", {kCoded, kPlain})),
            "ErrCreateFailed|outer <- ErrDBAccessFailed|Error listing tiers <- gone away <- "
            "connection refused");
}

TEST(Printers, ShowTheText) {
  EXPECT_EQ(::testing::PrintToString(wyrerr::Err()), "<nil>");
  EXPECT_EQ(::testing::PrintToString(kPlain), "\"connection refused\"");
  EXPECT_THAT(::testing::PrintToString(kCoded), HasSubstr("(code ErrDBAccessFailed)"));
  // A peer error is not a coded one, so PrintTo falls through to its second branch and shows the
  // status.
  EXPECT_THAT(::testing::PrintToString(wyrerr::NewPeerServiceError(503, "busy")),
              HasSubstr("\"busy\" (peer status 503)"));
  EXPECT_EQ(::testing::PrintToString(wyrerr::ErrDBAccessFailed), "ErrDBAccessFailed");
  EXPECT_EQ(::testing::PrintToString(wyrerr::Result<int>(3)), "value 3");
  EXPECT_EQ(::testing::PrintToString(wyrerr::Result<int>(kPlain)), "error \"connection refused\"");
}

TEST(LogCaptureTest, CollectsLinesFromEveryThreadAtItsLevel) {
  // At "warning" the debug entry is dropped while the warning and the error pass, hence the two
  // lines expected below.
  LogCapture logs(LogCapture::Options{.level = "warning"});
  qlog::Debug("hidden");
  // The join makes sure that the line has been stored before it is counted.
  std::thread([] { qlog::Warn("from a thread"); }).join();
  qlog::Error("second");
  ASSERT_EQ(logs.Lines().size(), 2u) << logs.Text();
  EXPECT_EQ(logs.Count("from a thread"), 1);
  EXPECT_EQ(logs.Count("warning", "from a thread"), 1);
  // The text was logged, but as a warning, so the level tag alone has to exclude it.
  EXPECT_EQ(logs.Count("error", "from a thread"), 0);
  EXPECT_TRUE(logs.Has("second"));
  EXPECT_FALSE(logs.Has("hidden"));
  EXPECT_THAT(logs.Take(), HasSubstr("second"));
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(LogCaptureTest, RecordsExitsAndGivesTheLoggerBack) {
  {
    LogCapture logs(LogCapture::Options{.record_exits = true});
    // Returns only because record_exits is set; otherwise a fatal entry ends the process.
    qlog::Fatal("stop here");
    EXPECT_EQ(logs.Exits(), std::vector<int>{1});
    EXPECT_TRUE(logs.Has("stop here"));
  }
  // Checked after the block, because the reset happens in the destructor of the capture.
  EXPECT_FALSE(qlog::IsReady()) << "a fresh logger for whatever runs next";
}

TEST(TraceCaptureTest, LinesWithoutDateAndBreak) {
  TraceCapture trace;
  qlog::TracePrintf("%s: start", "Policy::MarshalJSON");
  // Comparing the whole entry shows that neither the 20-character date prefix nor a line break is
  // left.
  EXPECT_EQ(trace.Lines(), std::vector<std::string>{"Policy::MarshalJSON: start"});
}

}  // namespace
}  // namespace wyrtest
