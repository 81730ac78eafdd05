/*
 * Turns a text such as "job=200ms,silent=2s" into a set of watchdog periods, either from a string
 * or from an environment variable. ParseTestPeriods walks the comma-separated items and hands each
 * value to ParsePeriod. It edits a copy of the base, so a refusal leaves no half-changed set
 * behind. TestPeriodsFromEnv wraps it and turns a parse failure into a warning and nullopt, so its
 * caller has no error to handle.
 */
#include "microservices/common/policy/testperiods.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/qlog/qlog.h"

namespace policy {
namespace {

qlog::LogFields Log(wyrerr::Err err = nullptr) {
  return qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, std::move(err)};
}

wyrerr::Err Refuse(std::string_view why, std::string_view item) {
  return wyrerr::Plain(std::string(why) + " \"" + std::string(item) + "\"");
}

// "250ms" or "3s"; nullopt for anything else, zero included.
std::optional<wyrtime::Duration> ParsePeriod(std::string_view v) {
  std::int64_t scale_ms = 0;
  // "ms" must be tested before "s", since "250ms" also ends in "s" and would leave "250m", which
  // is no number.
  if (v.ends_with("ms")) {
    scale_ms = 1;
    v.remove_suffix(2);
  } else if (v.ends_with("s")) {
    scale_ms = 1000;
    v.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Capped at a year, so that the product cannot overflow.
  constexpr std::int64_t kMaxMs = std::int64_t{366} * 24 * 3600 * 1000;
  // The end check refuses leftovers, as in "1.5", where parsing stops at the point. Dividing the
  // cap by the scale tests the range before the multiplication: with "s" the largest n is
  // 31622400.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n <= 0 ||
      n > kMaxMs / scale_ms) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(n * scale_ms);
}

std::string Text(wyrtime::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

}  // namespace

wyrerr::Result<WatchdogPeriods> ParseTestPeriods(std::string_view text,
                                                 const WatchdogPeriods& base) {
  WatchdogPeriods out = base;
  struct Key {
    std::string_view name;
    wyrtime::Duration WatchdogPeriods::*field;
    bool seen = false;
  } keys[] = {{"job", &WatchdogPeriods::jobPeriod},
              {"silent", &WatchdogPeriods::silentAfter},
              {"integrity", &WatchdogPeriods::integrityPeriod},
              {"unreported", &WatchdogPeriods::unreportedAfter}};
  if (text.empty()) return wyrerr::Plain("empty");
  // One item per turn. After a trailing comma the rest is empty, so the next turn finds no "=" and
  // refuses the text.
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Refuse("no key=value in", item);
    Key* key = nullptr;
    for (Key& k : keys) {
      if (k.name == item.substr(0, eq)) key = &k;
    }
    if (key == nullptr) return Refuse("unknown key in", item);
    if (key->seen) return Refuse("key given twice in", item);
    key->seen = true;
    // The value is all that follows the first "=", so a second "=" ends up in the number and is
    // refused there.
    auto period = ParsePeriod(item.substr(eq + 1));
    if (!period) return Refuse("not a positive number of ms or s in", item);
    out.*(key->field) = *period;
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::optional<WatchdogPeriods> TestPeriodsFromEnv() {
  const char* v = std::getenv(kTestPeriodsEnv);
  if (v == nullptr || *v == '\0') return std::nullopt;
  auto periods = ParseTestPeriods(v);
  if (!periods.ok()) {
    Log(periods.err())
        .Warnf("Ignoring %s=%s, the engine keeps its periods: %v", kTestPeriodsEnv, v,
               periods.err());
    return std::nullopt;
  }
  Log().Warnf(
      "Engine periods shortened for tests by %s: job watchdog every %s, silent after %s, "
      "integrity watchdog every %s, unreported after %s",
      kTestPeriodsEnv, Text(periods->jobPeriod), Text(periods->silentAfter),
      Text(periods->integrityPeriod), Text(periods->unreportedAfter));
  return *periods;
}

}  // namespace policy
