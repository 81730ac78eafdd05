/*
 * Checks the logger's text, level filter, set-up and process exits, and the separate trace output.
 * The logger is process-wide state: a level source is installed, the set-up reads it once it
 * answers, and SetLogLevel may change the level later. Tests on the Captured fixture collect lines
 * and exits in memory, while the others use the real standard output, a child process or the trace
 * hooks. Since state outlives a test, a test or table row that needs an unset logger calls
 * ResetForTest before it installs its source.
 */
#include "shared/qlog/qlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/wyrtest/wyrtest.h"

namespace qlog {
namespace {

using namespace std::chrono_literals;

// Fixture whose log_ collects the written lines and records exits, so a fatal call returns to the
// test instead of ending the process.
class Captured : public ::testing::Test {
 protected:
  // Sets the logger up from a store that holds `level`.
  void SetUpWith(std::string level) {
    // The source must be in place before QlogInit, which reads the level from it.
    SetLevelSource([level] { return wyrerr::Result<std::string>(level); });
    QlogInit();
    ASSERT_TRUE(IsReady());
    // Throws away whatever the set-up itself wrote, so that the test's first Take holds its own
    // lines only.
    Take();
  }
  std::string Take() { return log_.Take(); }
  wyrtest::LogCapture log_{
      wyrtest::LogCapture::Options{.level = std::nullopt, .record_exits = true}};
};

// Carries a cause on purpose: the exact comparisons below would fail if its text reached a line.
const LogFields kF{kModPolicy, kOpInit, wyrerr::Plain("hidden cause")};

// Each row gives the stored level, one call and the exact output. Calls ending in f format their
// arguments; the others join them with spaces inside brackets and leave percent signs alone, so
// Error("a", 5) gives [a 5]. Level names match in any case, and "warn" equals "warning". At fatal
// only the fatal line passes; at panic even that one is dropped.
TEST_F(Captured, LinesPerLevel) {
  struct Case {
    const char* level;  // the store's text
    std::function<void()> call;
    std::string want;  // "" : nothing written
  } cases[] = {
      {"ERROR", [] { kF.Infof("i %d", 1); }, ""},
      {"ERROR", [] { kF.Errorf("Error %s", "x"); }, "level=\"error\" msg=\"Error x\"\n"},
      {"error", [] { kF.Error("a", 5); }, "level=\"error\" msg=\"[a 5]\"\n"},
      {"warning", [] { kF.Warnf("x"); }, "level=\"warning\" msg=\"x\"\n"},
      {"warn", [] { kF.Warnf("x"); }, "level=\"warning\" msg=\"x\"\n"},
      {"Warn", [] { kF.Infof("x"); }, ""},
      {"info", [] { kF.Infof("Updates Job Status for %v with status %v", 2, "running"); },
       "level=\"info\" msg=\"Updates Job Status for 2 with status running\"\n"},
      {"info", [] { kF.Info("Received SIGINT.."); },
       "level=\"info\" msg=\"[Received SIGINT..]\"\n"},
      {"info", [] { kF.Debugf("x"); }, ""},
      {"info", [] { kF.Info(); }, "level=\"info\" msg=\"[]\"\n"},
      {"info", [] { kF.Info("", ""); }, "level=\"info\" msg=\"[ ]\"\n"},
      {"info", [] { kF.Info("50% done %s"); }, "level=\"info\" msg=\"[50% done %s]\"\n"},
      {"info", [] { kF.Error(wyrerr::Plain("ErrDBAccessFailed: m")); },
       "level=\"error\" msg=\"[ErrDBAccessFailed: m]\"\n"},
      {"trace", [] { kF.Debug("a", 5); }, "level=\"debug\" msg=\"[a 5]\"\n"},
      {"trace", [] { kF.Debugf("Got task %v on pool %s:\n", 3, "policy"); },
       "level=\"debug\" msg=\"Got task 3 on pool policy:\\n\"\n"},
      {"info", [] { Warn("w", 1); }, "level=\"warning\" msg=\"[w 1]\"\n"},
      {"info", [] { Errorf("e%d", 2); }, "level=\"error\" msg=\"e2\"\n"},
      {"info", [] { Debug("d"); }, ""},
      {"panic", [] { kF.Errorf("x"); }, ""},
      {"panic", [] { kF.Fatalf("x"); }, ""},
      {"fatal", [] { kF.Errorf("x"); }, ""},
      {"fatal", [] { kF.Fatalf("down %d", 1); }, "level=\"fatal\" msg=\"down 1\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " -> " + c.want);
    // Without the reset a row would start from the level that the row before it left behind.
    ResetForTest();
    SetUpWith(c.level);
    c.call();
    EXPECT_EQ(Take(), c.want);
  }
}

#if defined(__cpp_lib_source_location)
// The function part of the source field. Captured_SourceOnlyAtDebug_Test is the class that the
// TEST_F macro builds from the fixture and test names, so renaming either means changing this
// text.
const std::string kTestBody = "qlog::{anonymous}::Captured_SourceOnlyAtDebug_Test::TestBody";
#else
// Without std::source_location just the bare function name is expected.
const std::string kTestBody = "TestBody";
#endif

// The level in force decides on the source field, not the level of the line: at debug an info line
// has it too, and at trace, although more verbose, a debug line has none.
TEST_F(Captured, SourceOnlyAtDebug) {
  SetUpWith("debug");
  // Holds the number of the next line, so the logging call must stay directly below.
  int line = __LINE__ + 1;
  kF.Debugf("Delete tier request : %s", R"({"primary":"P1"})");
  std::string want_src = "qlog_test.cc:" + kTestBody + ":" + std::to_string(line);
  EXPECT_EQ(Take(),
            "level=\"debug\" msg=\"Delete tier request : {\\\"primary\\\":\\\"P1\\\"}\" source=\"" +
                want_src + "\"\n");
  line = __LINE__ + 1;
  kF.Info("x", 1);
  EXPECT_EQ(Take(), "level=\"info\" msg=\"[x 1]\" source=\"qlog_test.cc:" + kTestBody + ":" +
                        std::to_string(line) + "\"\n");
  kF.Debugf("");  // empty message: no msg key
  EXPECT_TRUE(std::regex_match(
      Take(), std::regex("level=\"debug\" source=\"qlog_test.cc:[^\"]+:[0-9]+\"\n")));
  // How a lambda is named depends on the compiler, so the pattern takes any name without a space
  // or a quote.
  [] { Debug("in lambda"); }();
  EXPECT_TRUE(std::regex_search(Take(), std::regex("source=\"qlog_test.cc:[^\" ]+:[0-9]+\"\n$")));

  ASSERT_EQ(SetLogLevel("trace"), nullptr);
  kF.Debugf("x");
  EXPECT_EQ(Take(), "level=\"debug\" msg=\"x\"\n");
}

TEST_F(Captured, Escaping) {
  SetUpWith("info");
  struct Case {
    std::string msg, want;
  } cases[] = {
      {"say \"hi\" \\ bye", R"(say \"hi\" \\ bye)"},
      {"a\nb\tc\r\a\b\f\v", R"(a\nb\tc\r\a\b\f\v)"},
      {std::string("x\x01y\x7fz", 5), R"(x\x01y\x7fz)"},
      {"a\xFF"
       "b\t\u00a0\u00e9",
       R"(a\xffb\t\u00a0é)"},
      {"\u2028\u200b\xF0\x9F\x98\x80", R"(\u2028\u200b😀)"},
      {"\xED\xA0\x80", R"(\xed\xa0\x80)"},  // an encoded surrogate
      {"\xC0\xAF", R"(\xc0\xaf)"},          // overlong
      {"\xF3\xA0\x80\x81", R"(\U000e0001)"},
      {"<b>&amp;</b>", "<b>&amp;</b>"},
  };
  for (const Case& c : cases) {
    kF.Infof("%s", c.msg);
    EXPECT_EQ(Take(), "level=\"info\" msg=\"" + c.want + "\"\n") << c.want;
  }
}

// An unknown name from the source still completes the set-up, at error: the notice is written and
// the info line that triggered it is dropped.
TEST_F(Captured, BadLevelNameFallsBackToError) {
  SetLevelSource([] { return wyrerr::Result<std::string>("verbose"); });
  kF.Infof("first");  // runs the set-up
  EXPECT_EQ(Take(), "level=\"error\" msg=\"Set to default log level Error\"\n");
  EXPECT_EQ(GetLevel(), Level::kError);
  // An unknown name passed to SetLogLevel gives an error to the caller and writes the notice
  // again.
  EXPECT_NE(SetLogLevel("loud"), nullptr);
  EXPECT_EQ(Take(), "level=\"error\" msg=\"Set to default log level Error\"\n");
  EXPECT_EQ(SetLogLevel("DEBUG"), nullptr);
  kF.Infof("later");
  // The source field shows that "DEBUG" took effect, beyond the info line merely passing.
  EXPECT_TRUE(Take().starts_with("level=\"info\" msg=\"later\" source="));
}

// While the source fails, each logging call tries the set-up again and its line is written as at
// debug, with a source field. The first answer ends the retries.
TEST_F(Captured, StoreUnreachableRetriesUntilItAnswers) {
  std::atomic<int> calls{0};
  std::atomic<bool> up{false};
  SetLevelSource([&]() -> wyrerr::Result<std::string> {
    ++calls;
    if (!up) return wyrerr::Plain("zk: could not connect");
    return std::string("error");
  });
  kF.Debugf("one");
  kF.Debugf("two");
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(IsReady());
  std::string out = Take();
  // Searched for rather than compared whole, which leaves room for other lines in the output.
  EXPECT_NE(out.find("level=\"debug\" msg=\"one\" source="), std::string::npos);
  EXPECT_NE(out.find("level=\"debug\" msg=\"two\" source="), std::string::npos);
  up = true;
  kF.Debugf("three");  // set-up succeeds: level error from now on
  kF.Errorf("four");
  kF.Errorf("five");
  // One failed attempt each for "one" and "two" and the successful one for "three"; the two error
  // lines add none.
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(IsReady());
  EXPECT_EQ(Take(), "level=\"error\" msg=\"four\"\nlevel=\"error\" msg=\"five\"\n");
}

// The source blocks on release while the test looks at what other callers can do. Two things must
// hold: a log call made inside the source does not start the set-up again, and a call on another
// thread does not wait for it.
TEST_F(Captured, SetUpNeverWaitsNorRecurses) {
  std::latch entered(1), release(1);
  std::atomic<int> calls{0};
  SetLevelSource([&]() -> wyrerr::Result<std::string> {
    ++calls;
    kF.Infof("from the set-up");  // must not start a second set-up
    entered.count_down();
    release.wait();
    return std::string("error");
  });
  auto first = std::async(std::launch::async, [] { kF.Errorf("first"); });
  // From here on the set-up is known to be running and stuck inside the source.
  entered.wait();
  // Another thread logs while the set-up is stuck: written at debug, at once.
  auto other = std::async(std::launch::async, [] { kF.Debugf("meanwhile"); });
  // EXPECT, not ASSERT: leaving before release is counted down would hang, because the destructor
  // of a future from std::async waits for its thread.
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
  release.count_down();
  first.get();
  EXPECT_EQ(calls, 1);
  std::string out = Take();
  EXPECT_NE(out.find("msg=\"from the set-up\""), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"meanwhile\""), std::string::npos) << out;
  // No source field after this message: the thread that ran the set-up wrote its own line under
  // the new level, error.
  EXPECT_NE(out.find("level=\"error\" msg=\"first\"\n"), std::string::npos) << out;
}

// Runs at debug, where lines carry the most detail, to show that module, operation and cause stay
// out even there.
TEST_F(Captured, FieldsAreNotWritten) {
  SetUpWith("debug");
  LogFields{"MODULEWORD", "OPWORD", wyrerr::Plain("secret cause")}.Errorf("m");
  std::string out = Take();
  EXPECT_EQ(out.find("MODULEWORD"), std::string::npos);
  EXPECT_EQ(out.find("OPWORD"), std::string::npos);
  EXPECT_EQ(out.find("secret cause"), std::string::npos);
}

// The result of Fatalf tells whether the line was written. At panic, once set up, it is false and
// no exit is requested; at error it is true and the exit status is 1.
TEST_F(Captured, FatalAtPanicReturnsOnceSetUp) {
  SetUpWith("panic");
  EXPECT_FALSE(kF.Fatalf("x"));
  Fatal("y");
  EXPECT_TRUE(log_.Exits().empty());
  ASSERT_EQ(SetLogLevel("error"), nullptr);
  EXPECT_TRUE(kF.Fatalf("z"));  // the test's exit hook returns
  EXPECT_EQ(log_.Exits(), std::vector<int>{1});
  EXPECT_EQ(Take(), "level=\"fatal\" msg=\"z\"\n");
}

// The set-up run by a fatal call applies panic: the line is dropped and the
// process ends all the same, with the status that says so.
TEST_F(Captured, FatalThatSetsUpPanicEndsWithTheDroppedStatus) {
  for (std::string level : {"panic", "PANIC"}) {
    SCOPED_TRACE(level);
    ResetForTest();
    // Exits add up within log_, so the second spelling needs an empty list to be compared with a
    // single 255.
    log_.ClearExits();
    SetLevelSource([level] { return wyrerr::Result<std::string>(level); });
    EXPECT_FALSE(kF.Fatalf("Failed to initialize HTTPs client."));
    EXPECT_EQ(log_.Exits(), std::vector<int>{255});
    EXPECT_EQ(Take(), "");
  }
}

// Eight threads log while the level flips, 200 times in all, between debug for even i and error
// for odd i. Every line must come out whole and agree with one level.
TEST_F(Captured, LevelChangesWhileThreadsLog) {
  SetUpWith("debug");
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 8; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        kF.Debugf("thread %d line %d with some text", t, i);
        kF.Errorf("thread %d error %d", t, i);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(SetLogLevel(i % 2 ? "error" : "DEBUG"), nullptr);
    std::this_thread::sleep_for(100us);
  }
  // Ends at error so that the debug call after the join can be expected to write nothing.
  EXPECT_EQ(SetLogLevel("error"), nullptr);
  stop = true;
  // Joined before Take, so no line is still being written when the output is read.
  for (auto& t : loggers) t.join();
  std::istringstream lines(Take());
  // A debug line must have its source field, since it can be written only while the level is
  // debug. An error line passes at both levels, so there the field is optional.
  std::regex whole(
      R"(level="debug" msg="thread \d line \d+ with some text" source="qlog_test.cc:[^"]+:\d+"|level="error" msg="thread \d error \d+"( source="[^"]+")?)");
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  // Keeps the loop above from passing on empty output.
  EXPECT_GT(n, 0);
  kF.Debugf("after");
  EXPECT_EQ(Take(), "");
}

// Uses no fixture, so the line goes through the logger's default output to file descriptor 1, here
// pointed at a temporary file.
TEST(Output, OneLinePerCallOnStandardOutput) {
  ResetForTest();
  SetLevelSource([] { return wyrerr::Result<std::string>("info"); });
  char path[] = "/tmp/qlog_stdout_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Keeps the real standard output so that it can be put back before any expectation prints to it.
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  kF.Infof("to stdout");
  kF.Debugf("not written");
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  unlink(path);
  EXPECT_EQ(got.str(), "level=\"info\" msg=\"to stdout\"\n");
  // Leaves no level or source behind for the tests that follow.
  ResetForTest();
}

// Fatal calls end the process with status 1; lines go to stderr so that the
// death test can see them.
void ToStderr(std::string level) {
  // The reset comes first so that it cannot undo the sink, hook and source set after it. The
  // set-up is left to the first log call or to QlogInit.
  ResetForTest();
  // The negation counts as a use of the result, which a plain cast to void does not for some
  // compilers.
  SetOutputSink([](std::string_view l) { (void)!write(2, l.data(), l.size()); });
  // No hook, so a fatal call really ends the process.
  SetExitHook(nullptr);
  SetLevelSource([level] { return wyrerr::Result<std::string>(level); });
}

TEST(FatalDeathTest, EndsProcessWithStatusOne) {
  // EXPECT_EXIT runs the block in a child process, so neither the exit nor the logger state set
  // there reaches the parent.
  EXPECT_EXIT(
      {
        ToStderr("error");
        kF.Fatalf("Error initializing DB, exiting, err: %s", "boom");
      },
      ::testing::ExitedWithCode(1),
      "level=\"fatal\" msg=\"Error initializing DB, exiting, err: boom\"\n");
  // The text is a regular expression: unescaped brackets would match a single character of the
  // set.
  EXPECT_EXIT(
      {
        ToStderr("error");
        Fatal("list", 2);
      },
      ::testing::ExitedWithCode(1), "level=\"fatal\" msg=\"\\[list 2\\]\"");
}

TEST(FatalDeathTest, PanicDropsEveryLine) {
  // At panic applied by the set-up the first fatal call ends the process
  // without a line, with status 255; once set up, fatal returns and nothing
  // is written.
  EXPECT_EXIT(
      {
        ToStderr("PANIC");
        kF.Fatalf("not written");
      },
      ::testing::ExitedWithCode(255), "^$");
  // QlogInit applies panic before any fatal call. Status 7 proves that Errorf, Fatalf and Fatal
  // all returned, as it differs from both 1 and 255.
  EXPECT_EXIT(
      {
        ToStderr("panic");
        QlogInit();
        kF.Errorf("e");
        kF.Fatalf("f");
        Fatal("g");
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "^$");
}

TEST(TraceLogger, DatedLinesOnItsOwnSink) {
  // Pins the time zone, so the expected dates are the same on any machine; tzset makes the C
  // library read the variable.
  setenv("TZ", "UTC", 1);
  tzset();
  std::string out;
  // A fixed clock: 1714557600 seconds after the epoch is 2024-05-01 10:00:00 UTC.
  SetTraceHooks(
      [&](std::string_view l) { out += l; },
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1714557600)); });
  SetLevel(Level::kPanic);  // written whatever the level
  // A message without a final newline gets one, and the next call's own newline is not doubled.
  TracePrintf("%s: start", "Policy::MarshalJSON");
  TracePrintf("Type: %s\n", "operand");
  // The hook refers to the local out, so it must be removed before the test returns.
  SetTraceHooks(nullptr, nullptr);
  SetLevel(Level::kDebug);
  EXPECT_EQ(out,
            "2024/05/01 10:00:00 Policy::MarshalJSON: start\n"
            "2024/05/01 10:00:00 Type: operand\n");
}

}  // namespace
}  // namespace qlog
