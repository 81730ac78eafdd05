#pragma once
// The line each benchmark prints per figure, read the same way everywhere:
//   <name> speed=<s> target>=<t> ok|short (<figures>)
// speed is the baseline's time over ours (or our throughput over the
// baseline's), so above 1 means ours is faster. A figure kept for the record
// prints "target=none" instead. scripts/bench collects these lines.

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace benchreport {

// Marks a figure that has no target.
inline constexpr double kNoTarget = 0;

// The speed ratio from two times per operation (or per run).
inline double SpeedFromTimes(double ours, double baseline) {
  return ours > 0 ? baseline / ours : 0;
}

// The speed ratio from two rates (operations per second).
inline double SpeedFromRates(double ours, double baseline) {
  return baseline > 0 ? ours / baseline : 0;
}

// Prints the line to `out`; `figures` is a printf format for the text in
// the parentheses. True when the target is met or there is none.
__attribute__((format(printf, 5, 6))) inline bool Print(std::FILE* out, const char* name,
                                                        double speed, double target,
                                                        const char* figures, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, figures);
  std::vsnprintf(text, sizeof text, figures, ap);
  va_end(ap);
  const bool met = target <= 0 || speed >= target;
  if (target > 0) {
    // Two decimals at most, without trailing zeros: 0.5, 0.67, 1.
    char t[32];
    std::snprintf(t, sizeof t, "%.2f", target);
    std::size_t end = std::strlen(t);
    while (t[end - 1] == '0') --end;
    if (t[end - 1] == '.') --end;
    t[end] = '\0';
    std::fprintf(out, "%s speed=%.2f target>=%s %s (%s)\n", name, speed, t, met ? "ok" : "short",
                 text);
  } else {
    std::fprintf(out, "%s speed=%.2f target=none (%s)\n", name, speed, text);
  }
  std::fflush(out);
  return met;
}

}  // namespace benchreport
