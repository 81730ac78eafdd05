/*
 * Turns log calls into single key=value lines and sends them to standard output or to an installed
 * sink. A call first passes the cheap check on g_gate, then Begin, which tries the set-up as long
 * as none has succeeded, then Write, which quotes the message and hands the line to Emit. Fatal
 * calls go through BeginFatal and EndFatal instead, which also settle the exit status. g_level,
 * g_ready and g_gate change only under g_mu, while log calls read them without a lock. Trace lines
 * take their own path and look at neither level nor set-up.
 */
#include "shared/qlog/qlog.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace qlog {
namespace detail {
// Has to start at the same value as kNotReadyGate: one above kTrace (6), so every level gets past
// Pass and reaches the set-up.
std::atomic<int> g_gate{7};
}  // namespace detail

namespace {

constexpr int kNotReadyGate = 7;

std::atomic<int> g_level{static_cast<int>(Level::kDebug)};
std::atomic<bool> g_ready{false};
std::atomic<bool> g_setup_running{false};
thread_local bool t_in_setup = false;

std::mutex g_mu;  // level/readiness transitions and the level source
LevelSource g_source;

// Hooks are swapped rarely (tests) and read on every line: a plain atomic
// pointer; replaced hooks are kept alive, a line may still be using one.
std::atomic<const Sink*> g_sink{nullptr};
std::atomic<const std::function<void(int)>*> g_exit{nullptr};
std::atomic<const Sink*> g_trace_sink{nullptr};
std::atomic<const Clock*> g_trace_clock{nullptr};

// Gives the hook an address that stays valid: the vector may move its unique_ptrs as it grows, but
// not the objects they own. Each T has its own list.
template <class T>
const T* Keep(T value) {
  // An empty function becomes a null pointer, which the readers take as "use the default".
  if (!value) return nullptr;
  static std::mutex mu;
  static std::vector<std::unique_ptr<T>> kept;
  std::lock_guard<std::mutex> lock(mu);
  kept.push_back(std::make_unique<T>(std::move(value)));
  return kept.back().get();
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // A write may take only part of the line; the loop goes on with the rest.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void Emit(std::string_view line) {
  // The sink is called without a lock, so it must cope with calls from several threads at once.
  if (const Sink* sink = g_sink.load(std::memory_order_acquire)) {
    (*sink)(line);
    return;
  }
  // A write of up to PIPE_BUF bytes stays whole on a pipe; a longer one may
  // be split, so it runs alone while short lines share the lock.
  static std::shared_mutex out_mu;
  if (line.size() <= PIPE_BUF) {
    std::shared_lock<std::shared_mutex> lock(out_mu);
    WriteAll(STDOUT_FILENO, line);
  } else {
    std::unique_lock<std::shared_mutex> lock(out_mu);
    WriteAll(STDOUT_FILENO, line);
  }
}

constexpr char kHex[] = "0123456789abcdef";

void HexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// Code points written as \u escapes: controls, separators and format
// characters that would not show, private use and non-characters.
bool NonPrinting(char32_t c) {
  // ASCII below 0x7F never counts here; 0x7F to 0x9F, such as U+0085, do.
  if (c < 0xA0) return c >= 0x7F;
  switch (c) {
    case 0xA0:
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0xE0001:
      return true;
  }
  // The mask test catches the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  return (c >= 0x600 && c <= 0x605) || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE ||
         (c >= 0xFDD0 && c <= 0xFDEF) || (c >= 0x1D173 && c <= 0x1D17A) ||
         (c >= 0xE0020 && c <= 0xE007F) || c >= 0xF0000;
}

// Length of the valid UTF-8 sequence at s (0 when none) and its code point.
size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t len;
  char32_t v;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they are refused here and the
  // check after the loop needs no two-byte case.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    v = (v << 6) | (b(i) & 0x3F);
  }
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;  // overlong, out of range or a surrogate
  }
  *cp = v;
  return len;
}

void Quote(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      // Plain ASCII is copied in whole runs; a quote, backslash, control byte or anything from
      // 0x7F up ends the run and is handled alone.
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          HexByte(out, c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = DecodeUtf8(s.substr(i), &cp);
    // Only the one bad byte is escaped and decoding restarts at the next, so E2 followed by 'A'
    // comes out as \xe2A and the 'A' is kept.
    if (len == 0) {
      HexByte(out, c);
      ++i;
      continue;
    }
    if (NonPrinting(cp)) {
      int digits = cp > 0xFFFF ? 8 : 4;
      out += cp > 0xFFFF ? "\\U" : "\\u";
      for (int d = digits - 1; d >= 0; --d) out += kHex[(cp >> (4 * d)) & 15];
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

// "qor2agent::DeleteTier" out of "void qor2agent::DeleteTier(int)".
std::string_view FunctionName(std::string_view f) {
  int depth = 0;
  size_t end = f.size();
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    // Brackets inside template arguments do not end the name, so depth is tracked and only a '('
    // outside them counts.
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      if (f.substr(0, i).ends_with("operator")) {
        // With the loop's own ++i this lands on the parameter list's '(', where the text before it
        // ends in "operator()" and the cut is made.
        i += 1;  // "operator()": the call operator's own brackets
        continue;
      }
      end = i;
      break;
    }
  }
  f = f.substr(0, end);
  depth = 0;
  // Walks back to the last space outside angle brackets: "Map<int, long> ns::Get" gives "ns::Get",
  // and "ns::Get<int, long>" stays whole.
  for (size_t i = f.size(); i > 0; --i) {
    char c = f[i - 1];
    if (c == '>') ++depth;
    if (c == '<' && depth > 0) --depth;
    if (c == ' ' && depth == 0) return f.substr(i);
  }
  return f;
}

void AppendSource(std::string& out, const SourceLocation& site) {
  std::string_view file = site.file_name();
  std::string_view func = site.function_name();
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  func = FunctionName(func);
  out += file.empty() ? "???" : file;
  out += ':';
  out += func.empty() ? "???" : func;
  out += ':';
  out += std::to_string(site.line());
}

bool ParseLevel(std::string_view name, Level* out) {
  std::string lower(name);
  // Folds ASCII letters only, so the result does not depend on the locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::kPanic}, {"fatal", Level::kFatal},  {"error", Level::kError},
      {"warn", Level::kWarn},   {"warning", Level::kWarn}, {"info", Level::kInfo},
      {"debug", Level::kDebug}, {"trace", Level::kTrace},
  };
  for (const auto& [n, l] : kNames) {
    if (lower == n) {
      *out = l;
      return true;
    }
  }
  return false;
}

// One set-up attempt. Never waits: a call made while another thread is in
// the set-up, or by the set-up itself, goes on with the level in force.
void TrySetup() {
  if (t_in_setup || g_ready.load(std::memory_order_acquire)) return;
  bool expected = false;
  // Only the thread that wins this exchange runs the attempt; the others return and use g_level as
  // it stands.
  if (!g_setup_running.compare_exchange_strong(expected, true)) return;
  t_in_setup = true;
  LevelSource source;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // The source is copied under the lock but called outside it, because it may itself log or set
    // the level, and SetLevel takes the same non-recursive g_mu.
    source = g_source;
  }
  wyrerr::Result<std::string> level =
      source ? source() : wyrerr::Result<std::string>(wyrerr::Plain("no log level source"));
  if (!level.ok()) {
    // g_ready stays false and the gate stays at 7, so a later log call of whatever level comes
    // back here and asks the source again.
    SetLevel(Level::kDebug);
  } else {
    // An unknown name has set level error and said so.
    (void)SetLogLevel(*level);
    // Readiness and gate change under one lock with SetLevel. A SetLevel that ran just before is
    // picked up by reading g_level again; one that runs after sees g_ready and moves the gate
    // itself.
    std::lock_guard<std::mutex> lock(g_mu);
    g_ready.store(true, std::memory_order_release);
    detail::g_gate.store(g_level.load(), std::memory_order_relaxed);
  }
  t_in_setup = false;
  g_setup_running.store(false);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

void SetLevel(Level level) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
  // Before set-up the gate must stay at 7, or a low level set early would stop calls from ever
  // reaching TrySetup.
  if (g_ready.load(std::memory_order_relaxed)) {
    detail::g_gate.store(static_cast<int>(level), std::memory_order_relaxed);
  }
}

Level GetLevel() { return static_cast<Level>(g_level.load()); }

wyrerr::Err SetLogLevel(std::string_view name) {
  Level level;
  if (ParseLevel(name, &level)) {
    SetLevel(level);
    return nullptr;
  }
  wyrerr::Err err = wyrerr::Plain("not a valid log level: \"" + std::string(name) + "\"");
  // The level is set before the message is logged, so the line gets through even if the level was
  // panic or fatal.
  SetLevel(Level::kError);
  LogFields{kModQlog, kOpSetLogLevel, err}.Errorf("Set to default log level Error");
  return err;
}

void SetLevelSource(LevelSource source) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_source = std::move(source);
}

void QlogInit() { TrySetup(); }

bool IsReady() { return g_ready.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in Emit, so a thread that sees the pointer also
// sees the finished function object.
void SetOutputSink(Sink sink) { g_sink.store(Keep(std::move(sink)), std::memory_order_release); }

void SetExitHook(std::function<void(int)> hook) {
  g_exit.store(Keep(std::move(hook)), std::memory_order_release);
}

void SetTraceHooks(Sink sink, Clock clock) {
  g_trace_sink.store(Keep(std::move(sink)), std::memory_order_release);
  g_trace_clock.store(Keep(std::move(clock)), std::memory_order_release);
}

// Output, exit and trace hooks stay installed; a test that wants the defaults back must pass
// nullptr to their setters.
void ResetForTest() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_ready.store(false);
  detail::g_gate.store(kNotReadyGate);
  g_level.store(static_cast<int>(Level::kDebug));
  g_source = nullptr;
}

namespace detail {

bool Begin(Level l, bool* with_source) {
  if (!g_ready.load(std::memory_order_acquire)) TrySetup();
  int level = g_level.load(std::memory_order_relaxed);
  // Checked again because the gate may have let the call in only to run the set-up. If the source
  // says "info", a first Debug call passes gate 7 but stops here, as 5 > 4.
  if (static_cast<int>(l) > level) return false;
  *with_source = level == static_cast<int>(Level::kDebug);
  return true;
}

void Write(Level l, std::string_view msg, const SourceLocation* site) {
  std::string line;
  line.reserve(msg.size() + 96);
  line += "level=\"";
  line += LevelName(l);
  line += '"';
  if (!msg.empty()) {
    line += " msg=";
    Quote(line, msg);
  }
  // File, function and line are joined first and quoted as one value, such as
  // source="qlog.cc:Foo:12".
  if (site != nullptr) {
    std::string src;
    AppendSource(src, *site);
    line += " source=";
    Quote(line, src);
  }
  line += '\n';
  Emit(line);  // one write: lines of different threads never interleave
}

FatalMode BeginFatal(bool* with_source) {
  // Read before TrySetup, which may turn g_ready on. This tells a call that found the logger
  // already set up at panic, which returns, from one whose own set-up attempt ended at panic,
  // which exits without a line.
  bool was_ready = g_ready.load(std::memory_order_acquire);
  if (!was_ready) TrySetup();
  int level = g_level.load(std::memory_order_relaxed);
  if (level == static_cast<int>(Level::kPanic)) {
    return was_ready ? FatalMode::kReturn : FatalMode::kExit;
  }
  *with_source = level == static_cast<int>(Level::kDebug);
  return FatalMode::kWriteAndExit;
}

void EndFatal(FatalMode mode, std::string_view msg, const SourceLocation* site) {
  if (mode == FatalMode::kWriteAndExit) Write(Level::kFatal, msg, site);
  const int status = mode == FatalMode::kWriteAndExit ? kFatalStatus : kDroppedFatalStatus;
  // A hook that returns hands control back to the caller, so code after a fatal call does run in
  // that case.
  if (const auto* hook = g_exit.load(std::memory_order_acquire)) {
    (*hook)(status);
    return;
  }
  // _Exit skips atexit handlers and static destructors, so threads still logging do not meet
  // destroyed globals; the line has already gone out through write, with no stdio buffer to flush.
  std::_Exit(status);
}

void WriteTrace(std::string_view msg) {
  std::chrono::system_clock::time_point now;
  if (const Clock* clock = g_trace_clock.load(std::memory_order_acquire)) {
    now = (*clock)();
  } else {
    now = std::chrono::system_clock::now();
  }
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  // The prefix takes 20 characters for a four-digit year, well within the buffer, and n leaves out
  // the terminating null.
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line += msg;
  // A message that already ends in a line break does not get a second one.
  if (line.back() != '\n') line += '\n';
  if (const Sink* sink = g_trace_sink.load(std::memory_order_acquire)) {
    (*sink)(line);
    return;
  }
  WriteAll(STDERR_FILENO, line);
}

}  // namespace detail
}  // namespace qlog
