/*
 * Turns errors into text for failed checks and expectation tables, and captures what qlog writes
 * through the hooks it offers. Each capture shares a mutex-guarded State with the lambdas it
 * installs, so a hook still running after the capture is gone writes to live memory. The
 * destructors clear the hooks and do not restore earlier ones, so captures of one kind must not
 * overlap.
 */
#include "testing/wyrtest/wyrtest.h"

#include <algorithm>
#include <utility>

#include "shared/qlog/qlog.h"

namespace wyrerr {

void PrintTo(const Err& err, std::ostream* os) {
  if (!err) {
    *os << "<nil>";
    return;
  }
  *os << '"' << err->Error() << '"';
  if (const ErrorT* coded = AsErrorT(err)) {
    *os << " (code " << coded->Code().View() << ")";
  } else if (const PeerServiceErrorT* peer = AsPeer(err)) {
    *os << " (peer status " << peer->GetHTTPError() << ")";
  }
}

void PrintTo(const ErrorCodeT& code, std::ostream* os) { *os << code.View(); }

}  // namespace wyrerr

namespace wyrtest {

std::string Describe(const wyrerr::Err& err) {
  if (!err) return "ok";
  const wyrerr::ErrorT* e = wyrerr::AsErrorT(err);
  if (e == nullptr) return err->Error();
  std::string out = e->Code().String() + "|" + e->Message();
  // Depth first and flat: an error with causes A (itself caused by B) and C reads "... <- A <- B
  // <- C", without showing whose cause B is.
  for (const wyrerr::Err& cause : e->OrigErrs()) out += " <- " + Describe(cause);
  return out;
}

// Shared with the hooks, which may still be running on another thread
// while the capture ends.
struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  std::vector<int> exits;
  std::string level;
};

LogCapture::LogCapture(Options options) : s_(std::make_shared<State>()) {
  // Reset before the source and sink go in, so the fresh logger sets itself up with this level.
  qlog::ResetForTest();
  if (options.level) SetLevelText(*options.level);
  qlog::SetOutputSink([s = s_](std::string_view line) {
    std::lock_guard lock(s->mu);
    s->lines.emplace_back(line);
  });
  if (options.record_exits) {
    qlog::SetExitHook([s = s_](int status) {
      std::lock_guard lock(s->mu);
      s->exits.push_back(status);
    });
  }
}

LogCapture::~LogCapture() {
  qlog::SetOutputSink(nullptr);
  qlog::SetExitHook(nullptr);
  qlog::ResetForTest();
}

void LogCapture::SetLevelText(std::string level) {
  {
    // Released before SetLevelSource, because the callback takes the same mutex and would deadlock
    // if it were called from in there.
    std::lock_guard lock(s_->mu);
    s_->level = std::move(level);
  }
  // The callback reads the shared level at each call, not a copy made here.
  qlog::SetLevelSource([s = s_] {
    std::lock_guard lock(s->mu);
    return wyrerr::Result<std::string>(s->level);
  });
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(s_->mu);
  return s_->lines;
}

std::string LogCapture::Text() const {
  std::lock_guard lock(s_->mu);
  std::string out;
  for (const std::string& l : s_->lines) out += l;
  return out;
}

// Copies and clears under one lock; with Text followed by Clear, a line written in between would
// be lost.
std::string LogCapture::Take() {
  std::lock_guard lock(s_->mu);
  std::string out;
  for (const std::string& l : s_->lines) out += l;
  s_->lines.clear();
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(s_->mu);
  s_->lines.clear();
}

int LogCapture::Count(std::string_view text) const {
  std::lock_guard lock(s_->mu);
  return static_cast<int>(
      std::count_if(s_->lines.begin(), s_->lines.end(),
                    [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

int LogCapture::Count(std::string_view level, std::string_view text) const {
  // The closing quote makes the level match whole: "warn" does not find entries tagged
  // level="warning".
  const std::string tag = "level=\"" + std::string(level) + "\"";
  std::lock_guard lock(s_->mu);
  return static_cast<int>(
      std::count_if(s_->lines.begin(), s_->lines.end(), [&](const std::string& l) {
        return l.starts_with(tag) && l.find(text) != std::string::npos;
      }));
}

std::vector<int> LogCapture::Exits() const {
  std::lock_guard lock(s_->mu);
  return s_->exits;
}

void LogCapture::ClearExits() {
  std::lock_guard lock(s_->mu);
  s_->exits.clear();
}

struct TraceCapture::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

TraceCapture::TraceCapture() : s_(std::make_shared<State>()) {
  qlog::SetTraceHooks(
      [s = s_](std::string_view line) {
        // The date prefix is 10 + 1 + 8 + 1 = 20 characters. The min keeps substr from throwing on
        // a shorter line, which becomes empty.
        std::string text(line.substr(std::min<std::size_t>(line.size(), 20)));
        while (!text.empty() && text.back() == '\n') text.pop_back();
        std::lock_guard lock(s->mu);
        s->lines.push_back(std::move(text));
      },
      nullptr);
}

TraceCapture::~TraceCapture() { qlog::SetTraceHooks(nullptr, nullptr); }

std::vector<std::string> TraceCapture::Lines() const {
  std::lock_guard lock(s_->mu);
  return s_->lines;
}

void TraceCapture::Clear() {
  std::lock_guard lock(s_->mu);
  s_->lines.clear();
}

}  // namespace wyrtest
