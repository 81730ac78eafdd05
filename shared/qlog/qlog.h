#pragma once
// The service's one logger: one key=value line per entry on standard output,
// a level that follows the configuration store, and fatal entries that end
// the process. A call below the level costs one atomic load.

#include <atomic>
#include <chrono>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <version>

#include "shared/vfmt/vfmt.h"
#include "shared/wyrerr/wyrerr.h"

namespace qlog {

// The call site: std::source_location where the library has it (g++);
// clang 14 lacks its builtin, so a stand-in from the older builtins there,
// which gives the unqualified function name.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation s;
    s.file_ = file;
    s.function_ = function;
    s.line_ = line;
    return s;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// Module words.
inline constexpr std::string_view kModPolicy = "POLICY";
inline constexpr std::string_view kModThreadPool = "THREADPOOL";
inline constexpr std::string_view kModQlog = "QLOG";
inline constexpr std::string_view kModRest = "REST";
inline constexpr std::string_view kModData = "DATA";
inline constexpr std::string_view kModMgmt = "MGMT";
inline constexpr std::string_view kModMgRest = "MGREST";
inline constexpr std::string_view kModPRest = "PREST";
inline constexpr std::string_view kModPQal = "PQAL";
inline constexpr std::string_view kModMData = "MDATA";
inline constexpr std::string_view kModUplAgent = "UPL-AGENT";
inline constexpr std::string_view kModAuth = "AUTH";
inline constexpr std::string_view kModARest = "AREST";
inline constexpr std::string_view kModAuthVal = "AUTHVAL";
inline constexpr std::string_view kModMessageQueue = "MESSAGE QUEUE";
inline constexpr std::string_view kModEncrypt = "ENCRYPT";
inline constexpr std::string_view kModDatabase = "DATABASE";
inline constexpr std::string_view kModQorConfig = "QORCONFIG";
inline constexpr std::string_view kModConfig = "CONFIG";
inline constexpr std::string_view kModUpload = "UPLOAD";

// Operation words.
inline constexpr std::string_view kOpSetLogLevel = "SETLOGLEVEL";
inline constexpr std::string_view kOpInit = "INIT";
inline constexpr std::string_view kOpCreate = "CREATE";
inline constexpr std::string_view kOpModify = "MODIFY";
inline constexpr std::string_view kOpGet = "GET";
inline constexpr std::string_view kOpExecute = "EXECUTE";
inline constexpr std::string_view kOpRead = "READ";
inline constexpr std::string_view kOpDelete = "DELETE";
inline constexpr std::string_view kOpStop = "STOP";
inline constexpr std::string_view kOpEnqueue = "ENQUEUE";
inline constexpr std::string_view kOpDequeue = "DEQUEUE";
inline constexpr std::string_view kOpKeepAlive = "KEEPALIVE";
inline constexpr std::string_view kOpHandler = "HANDLER";
inline constexpr std::string_view kOpGcsOperation = "GCSOPERATION";
inline constexpr std::string_view kOpCrypt = "CRYPT";
inline constexpr std::string_view kOpJobRun = "JOBRUN";
inline constexpr std::string_view kOpJwtToken = "JWTTOKEN";
inline constexpr std::string_view kOpUserRoles = "USERROLES";
inline constexpr std::string_view kOpAuthVal = "AUTHVAL";
inline constexpr std::string_view kOpMonitor = "MONITOR";
inline constexpr std::string_view kOpAgentInfo = "AGENTINFO";
inline constexpr std::string_view kOpDuvidedorConfig = "DUVIDEDORCONFIG";

// ---- level, set-up and test hooks ----

// Applies a level name (any letter case). An unknown name sets level error,
// writes "Set to default log level Error" and returns the parse error.
wyrerr::Err SetLogLevel(std::string_view name);
void SetLevel(Level level);
Level GetLevel();
// The written name of a level ("warning" for kWarn).
std::string_view LevelName(Level level);

// Where the set-up reads the level from: the loglevel node's text, or an
// error when the store cannot be read (the level is then debug and the next
// log call tries again). The configuration store installs its own source,
// which also starts its watch on the node.
using LevelSource = std::function<wyrerr::Result<std::string>()>;
void SetLevelSource(LevelSource source);

// The set-up, normally run by the first log call. Never blocks on another
// thread's attempt: it returns at once when one is already running.
void QlogInit();
bool IsReady();

// The exit status of a fatal entry whose line is written, and of one that the
// logger drops (level panic): the set-up's own fatal call ends with it, and a
// caller that goes on past a dropped fatal call ends the process with it.
inline constexpr int kFatalStatus = 1;
inline constexpr int kDroppedFatalStatus = 255;

// Test hooks. The sink receives each whole line, line break included; the
// exit hook is what a fatal entry calls (default: end the process).
using Sink = std::function<void(std::string_view line)>;
void SetOutputSink(Sink sink);                           // nullptr: standard output
void SetExitHook(std::function<void(int status)> hook);  // nullptr: default
// Back to the load-time state: not set up, level debug, no level source.
void ResetForTest();

// ---- call-site capture ----

// A format text together with the site that wrote it.
struct Fmt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Fmt(
      const S& text,  // NOLINT(google-explicit-constructor)
      SourceLocation site = SourceLocation::current())
      : text(text), site(site) {}
  std::string_view text;
  SourceLocation site;
};

// The first value of a list-form call, kept by reference and printed only
// when the line is written; it carries the site of the call.
struct First {
  template <class T>
  First(const T& value,  // NOLINT(google-explicit-constructor)
        SourceLocation site = SourceLocation::current())
      : value(&value), print(&PrintOne<T>), site(site) {}
  const void* value;
  void (*print)(std::string& out, const void* value);
  SourceLocation site;

 private:
  template <class T>
  static void PrintOne(std::string& out, const void* v) {
    vfmt::Append(out, "%v", *static_cast<const T*>(v));
  }
};

namespace detail {
// The level number a call must not exceed to go on to the slow path: the
// level once set up, 7 before, so that the first calls run the set-up.
extern std::atomic<int> g_gate;
inline bool Pass(Level l) { return static_cast<int>(l) <= g_gate.load(std::memory_order_relaxed); }
// Slow path: runs the set-up when needed and tells whether the line is
// written; `with_source` is set when the level in force is debug.
bool Begin(Level l, bool* with_source);
void Write(Level l, std::string_view msg, const SourceLocation* site);
// What a fatal call does: nothing (level panic once set up), write its line
// and end the process, or end the process without a line (the set-up it ran
// applied panic).
enum class FatalMode { kReturn, kWriteAndExit, kExit };
FatalMode BeginFatal(bool* with_source);
void EndFatal(FatalMode mode, std::string_view msg, const SourceLocation* site);

template <class... A>
std::string List(const First* first, const A&... rest) {
  std::string out = "[";
  if (first != nullptr) first->print(out, first->value);
  ((out += ' ', vfmt::Append(out, "%v", rest)), ...);
  out += ']';
  return out;
}

template <class... A>
void Listed(Level l, const SourceLocation& site, const First* first, const A&... rest) {
  if (!Pass(l)) return;
  bool src = false;
  if (!Begin(l, &src)) return;
  Write(l, List(first, rest...), src ? &site : nullptr);
}

template <class... A>
void Formatted(Level l, const Fmt& f, const A&... args) {
  if (!Pass(l)) return;
  bool src = false;
  if (!Begin(l, &src)) return;
  Write(l, vfmt::Sprintf(f.text, args...), src ? &f.site : nullptr);
}

template <class... A>
bool FatalFormatted(const Fmt& f, const A&... args) {
  bool src = false;
  FatalMode mode = BeginFatal(&src);
  if (mode == FatalMode::kReturn) return false;
  EndFatal(mode, mode == FatalMode::kWriteAndExit ? vfmt::Sprintf(f.text, args...) : std::string(),
           src ? &f.site : nullptr);
  return mode == FatalMode::kWriteAndExit;
}

// Formatting for the trace logger.
void WriteTrace(std::string_view msg);
}  // namespace detail

// ---- log calls ----

// What a log call names: none of the three fields is written in the line.
struct LogFields {
  std::string_view module;
  std::string_view operation;
  wyrerr::Err err;

  template <class... A>
  void Error(First first, const A&... rest) const {
    detail::Listed(Level::kError, first.site, &first, rest...);
  }
  void Error(SourceLocation site = SourceLocation::current()) const {
    detail::Listed(Level::kError, site, nullptr);
  }
  template <class... A>
  void Info(First first, const A&... rest) const {
    detail::Listed(Level::kInfo, first.site, &first, rest...);
  }
  void Info(SourceLocation site = SourceLocation::current()) const {
    detail::Listed(Level::kInfo, site, nullptr);
  }
  template <class... A>
  void Debug(First first, const A&... rest) const {
    detail::Listed(Level::kDebug, first.site, &first, rest...);
  }
  void Debug(SourceLocation site = SourceLocation::current()) const {
    detail::Listed(Level::kDebug, site, nullptr);
  }

  // Returns only where the logger drops the line (level panic) or a test's
  // exit hook returns; tells whether the line was written.
  template <class... A>
  bool Fatalf(Fmt f, const A&... args) const {
    return detail::FatalFormatted(f, args...);
  }
  template <class... A>
  void Errorf(Fmt f, const A&... args) const {
    detail::Formatted(Level::kError, f, args...);
  }
  template <class... A>
  void Warnf(Fmt f, const A&... args) const {
    detail::Formatted(Level::kWarn, f, args...);
  }
  template <class... A>
  void Infof(Fmt f, const A&... args) const {
    detail::Formatted(Level::kInfo, f, args...);
  }
  template <class... A>
  void Debugf(Fmt f, const A&... args) const {
    detail::Formatted(Level::kDebug, f, args...);
  }
};

// Package functions without a LogFields record; same levels, same line.
template <class... A>
void Fatal(First first, const A&... rest) {
  bool src = false;
  detail::FatalMode mode = detail::BeginFatal(&src);
  if (mode == detail::FatalMode::kReturn) return;
  detail::EndFatal(
      mode,
      mode == detail::FatalMode::kWriteAndExit ? detail::List(&first, rest...) : std::string(),
      src ? &first.site : nullptr);
}
template <class... A>
void Error(First first, const A&... rest) {
  detail::Listed(Level::kError, first.site, &first, rest...);
}
template <class... A>
void Warn(First first, const A&... rest) {
  detail::Listed(Level::kWarn, first.site, &first, rest...);
}
template <class... A>
void Debug(First first, const A&... rest) {
  detail::Listed(Level::kDebug, first.site, &first, rest...);
}
template <class... A>
void Errorf(Fmt f, const A&... args) {
  detail::Formatted(Level::kError, f, args...);
}

// The policy-rule library's trace lines: standard error, a local
// "YYYY/MM/DD HH:MM:SS " prefix, written whatever the level.
template <class... A>
void TracePrintf(std::string_view format, const A&... args) {
  detail::WriteTrace(vfmt::Sprintf(format, args...));
}
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetTraceHooks(Sink sink, Clock clock);  // nullptr: stderr, system clock

}  // namespace qlog
