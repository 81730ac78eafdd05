/*
 * Writes times as text and reads them back, using layouts in which pieces of a sample date, such
 * as "2006" or "Jan", stand for the parts of a time. NextChunk cuts a layout into literal text,
 * one element and the remainder, and both Format and ParseInLocation loop over it, so they agree
 * on what counts as an element. ParseRFC3339 works without a layout and reads fixed positions.
 * Where the text gives an offset or zone name, the parsers use ZoneFor to choose the zone of the
 * result.
 */
#include "shared/wyrtime/wyrtime.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace wyrtime {
namespace {

// The month must be 1 to 12, since it indexes the table. The parsers check or default it before
// calling. February has 29 days in 2024 and 28 in 1900.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && date::year(year).is_leap()) return 29;
  return kDays[month - 1];
}

// Indexed by month minus one. The short names are not stored: they are the first three letters of
// these.
constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
// Starts with Sunday because Format uses the calendar's weekday as the index without adjusting it.
constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// The width counts digits and not the minus sign, so -5 at width 4 becomes "-0005". A longer
// number is written in full: 12345 at width 4 stays "12345".
void Pad(std::string& out, std::int64_t v, int width, char fill = '0') {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back(fill);
  out += digits;
}

// Layout elements, as Go names them.
enum class Elem {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  // The three ISO8601 elements write "Z" when the offset is zero, and the three Num elements below
  // write it in digits, as in "+00:00". Their order in the enum has no meaning to the code.
  kISO8601TZ,
  kISO8601ColonTZ,
  kISO8601ShortTZ,
  kNumTZ,
  kNumColonTZ,
  kNumShortTZ,
  // Zeros ask for a fixed number of fraction digits, while nines let trailing zeros, or the whole
  // fraction, be left out.
  kFracZeros,
  kFracNines,
};

// One step through a layout. The three views point into the layout's text and own none of it, so
// that text must outlive the chunk. With kNone no element was found, and prefix holds all that was
// left.
struct Chunk {
  std::string_view prefix;
  Elem elem = Elem::kNone;
  std::string_view token;  // the layout text of elem
  int digits = 0;          // fraction width
  std::string_view rest;
};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "Janus" and "Month" are literal text, not elements.
bool LowerAt(std::string_view s, std::size_t i) {
  // A position past the end counts as not lower case, so a layout that ends in "Jan" still yields
  // a month.
  return i < s.size() && s[i] >= 'a' && s[i] <= 'z';
}

// Finds the leftmost element and returns the text before it as the prefix. For "2006-01-02" the
// first call gives the year and leaves "-01-02". The second gives the prefix "-" and the month
// "01". Where one spelling begins another, the longer one has to be tested first.
Chunk NextChunk(std::string_view l) {
  for (std::size_t i = 0; i < l.size(); ++i) {
    std::string_view s = l.substr(i);
    auto hit = [&](Elem e, std::size_t n) {
      return Chunk{l.substr(0, i), e, s.substr(0, n), 0, s.substr(n)};
    };
    switch (l[i]) {
      case 'J':
        if (StartsWith(s, "January")) return hit(Elem::kLongMonth, 7);
        if (StartsWith(s, "Jan") && !LowerAt(s, 3)) return hit(Elem::kMonth, 3);
        break;
      case 'M':
        if (StartsWith(s, "Monday")) return hit(Elem::kLongWeekDay, 6);
        if (StartsWith(s, "Mon") && !LowerAt(s, 3)) return hit(Elem::kWeekDay, 3);
        if (StartsWith(s, "MST")) return hit(Elem::kTZ, 3);
        break;
      case '0':
        // The second digit picks the element from the table, so "04" is the minute and "06" the
        // two-digit year. "00" and "07" are plain text at this point.
        if (s.size() >= 2 && s[1] >= '1' && s[1] <= '6') {
          static constexpr Elem kZero[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                           Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
          return hit(kZero[s[1] - '1'], 2);
        }
        break;
      case '1':
        // Must come before the single "1", or the hour "15" would be taken as a month followed by
        // a second.
        if (StartsWith(s, "15")) return hit(Elem::kHour, 2);
        return hit(Elem::kNumMonth, 1);
      case '2':
        if (StartsWith(s, "2006")) return hit(Elem::kLongYear, 4);
        return hit(Elem::kDay, 1);
      case '_':
        // In "_2006" the underscore is literal text and the year follows, so it must not be read
        // as a padded day.
        if (StartsWith(s, "_2") && !StartsWith(s, "_2006")) return hit(Elem::kUnderDay, 2);
        break;
      case '3':
        return hit(Elem::kHour12, 1);
      case '4':
        return hit(Elem::kMinute, 1);
      case '5':
        return hit(Elem::kSecond, 1);
      case 'P':
        if (StartsWith(s, "PM")) return hit(Elem::kPM, 2);
        break;
      case 'p':
        if (StartsWith(s, "pm")) return hit(Elem::kpm, 2);
        break;
      case '-':
        // "-07" also begins the two longer forms. Testing it first would leave ":00" or "00"
        // behind as literal text.
        if (StartsWith(s, "-07:00")) return hit(Elem::kNumColonTZ, 6);
        if (StartsWith(s, "-0700")) return hit(Elem::kNumTZ, 5);
        if (StartsWith(s, "-07")) return hit(Elem::kNumShortTZ, 3);
        break;
      case 'Z':
        if (StartsWith(s, "Z07:00")) return hit(Elem::kISO8601ColonTZ, 6);
        if (StartsWith(s, "Z0700")) return hit(Elem::kISO8601TZ, 5);
        if (StartsWith(s, "Z07")) return hit(Elem::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (s.size() >= 2 && (s[1] == '0' || s[1] == '9')) {
          std::size_t j = 1;
          while (j < s.size() && s[j] == s[1]) ++j;
          // A run followed by a different digit is not a fraction. In ".05" the point stays
          // literal and "05" becomes the second.
          if (j == s.size() || s[j] < '0' || s[j] > '9') {
            Chunk c = hit(s[1] == '0' ? Elem::kFracZeros : Elem::kFracNines, j);
            // The separator is not counted: ".000" ends at j = 4 and gives a width of 3.
            c.digits = static_cast<int>(j - 1);
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{l, Elem::kNone, {}, 0, {}};
}

// Takes the offset in seconds. The sign is written first and the absolute value used after that,
// because division would otherwise give negative parts. With a colon, -19800 becomes "-05:30":
// 19800 / 3600 is 5, and 330 % 60 is 30.
void AppendZone(std::string& out, int offset, bool colon, bool minutes) {
  out.push_back(offset < 0 ? '-' : '+');
  const int a = offset < 0 ? -offset : offset;
  Pad(out, a / 3600, 2);
  if (!minutes) return;
  if (colon) out.push_back(':');
  Pad(out, (a / 60) % 60, 2);
}

// Compares without regard to case and returns the index of the name, or -1. A len of 0 means the
// full name, otherwise just its first len letters count. The length matched is stored in used on a
// hit alone. "mar 5" with len 3 returns 2 and sets used to 3.
template <std::size_t N>
int LookupName(std::string_view s, const std::array<const char*, N>& names, std::size_t len,
               std::size_t* used) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string_view n = names[i];
    if (len) n = n.substr(0, len);
    if (s.size() < n.size()) continue;
    bool eq = true;
    // The casts are needed because tolower is undefined for negative values, which a plain char
    // can hold.
    for (std::size_t k = 0; k < n.size() && eq; ++k)
      eq = std::tolower(static_cast<unsigned char>(s[k])) ==
           std::tolower(static_cast<unsigned char>(n[k]));
    if (eq) {
      *used = n.size();
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Reads 1 or 2 digits (fixed: exactly 2).
std::optional<int> GetNum(std::string_view& s, bool fixed) {
  // The view moves forward only on success. Unless fixed is set, a second digit is taken if there
  // is one: "12:" gives 12 and "7:" gives 7, while fixed rejects "7:".
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return std::nullopt;
  if (s.size() < 2 || !std::isdigit(static_cast<unsigned char>(s[1]))) {
    if (fixed) return std::nullopt;
    int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

// Reports the whole input and layout together with the point of failure: value is the input left
// at that point, and elem the layout text it should have matched.
wyrerr::Err ParseError(std::string_view text, std::string_view layout, std::string_view value,
                       std::string_view elem) {
  std::string m = "parsing time \"";
  m.append(text).append("\" as \"").append(layout).append("\": cannot parse \"");
  m.append(value).append("\" as \"").append(elem).append("\"");
  return wyrerr::Plain(std::move(m));
}

wyrerr::Err RangeError(std::string_view text, const char* what) {
  return wyrerr::Plain("parsing time \"" + std::string(text) + "\": " + what + " out of range");
}

// A zone read from text: Local when it agrees with the Local zone there.
Zone ZoneFor(std::int64_t unix_sec, int offset, std::string_view name, bool have_offset) {
  Zone local = Zone::Local();
  std::string abbrev;
  // The local offset and abbreviation are looked up for this very moment, as both can change with
  // daylight saving.
  const int local_off = local.OffsetAt(unix_sec, &abbrev);
  if (have_offset) {
    // A zero offset without a name gives UTC even where the local zone has the same offset.
    if (offset == 0 && name.empty()) return Zone::UTC();
    if (local_off == offset && (name.empty() || name == abbrev)) return local;
    return Zone::Fixed(std::string(name), offset);
  }
  if (name == "UTC") return Zone::UTC();
  if (name == abbrev) return local;
  // A name that is neither UTC nor the local abbreviation says nothing about its offset, so the
  // zone keeps the name with offset 0.
  return Zone::Fixed(std::string(name), 0);
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  const Civil c = Calendar();
  std::string out;
  out.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk k = NextChunk(layout);
    out.append(k.prefix);
    // The break comes after the prefix has been appended, so literal text at the end of a layout
    // is still written.
    if (k.elem == Elem::kNone) break;
    layout = k.rest;
    switch (k.elem) {
      case Elem::kNone:
        break;
      case Elem::kLongYear:
        Pad(out, c.year, 4);
        break;
      case Elem::kYear:
        // The second remainder keeps negative years in range: -1 % 100 is -1, which becomes 99.
        // 2024 gives 24.
        Pad(out, ((c.year % 100) + 100) % 100, 2);
        break;
      case Elem::kLongMonth:
        out += kMonths[c.month - 1];
        break;
      case Elem::kMonth:
        out.append(kMonths[c.month - 1], 3);
        break;
      case Elem::kNumMonth:
        Pad(out, c.month, 1);
        break;
      case Elem::kZeroMonth:
        Pad(out, c.month, 2);
        break;
      case Elem::kLongWeekDay:
        out += kDays[c.weekday];
        break;
      case Elem::kWeekDay:
        out.append(kDays[c.weekday], 3);
        break;
      case Elem::kDay:
        Pad(out, c.day, 1);
        break;
      case Elem::kUnderDay:
        Pad(out, c.day, 2, ' ');
        break;
      case Elem::kZeroDay:
        Pad(out, c.day, 2);
        break;
      case Elem::kHour:
        Pad(out, c.hour, 2);
        break;
      case Elem::kHour12:
        // Midnight and noon both show as 12, and 13 shows as 1.
        Pad(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 1);
        break;
      case Elem::kZeroHour12:
        Pad(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2);
        break;
      case Elem::kMinute:
        Pad(out, c.minute, 1);
        break;
      case Elem::kZeroMinute:
        Pad(out, c.minute, 2);
        break;
      case Elem::kSecond:
        Pad(out, c.second, 1);
        break;
      case Elem::kZeroSecond:
        Pad(out, c.second, 2);
        break;
      case Elem::kPM:
        out += c.hour >= 12 ? "PM" : "AM";
        break;
      case Elem::kpm:
        out += c.hour >= 12 ? "pm" : "am";
        break;
      case Elem::kTZ:
        // A zone without a name is written as an offset, such as "+0530".
        if (!c.zone.empty()) {
          out += c.zone;
        } else {
          AppendZone(out, c.offset, false, true);
        }
        break;
      case Elem::kISO8601TZ:
      case Elem::kISO8601ColonTZ:
      case Elem::kISO8601ShortTZ:
        if (c.offset == 0) {
          out.push_back('Z');
          break;
        }
        [[fallthrough]];
      case Elem::kNumTZ:
      case Elem::kNumColonTZ:
      case Elem::kNumShortTZ:
        AppendZone(out, c.offset, k.elem == Elem::kNumColonTZ || k.elem == Elem::kISO8601ColonTZ,
                   k.elem != Elem::kNumShortTZ && k.elem != Elem::kISO8601ShortTZ);
        break;
      case Elem::kFracZeros:
      case Elem::kFracNines: {
        std::string digits;
        Pad(digits, c.nanosecond, 9);
        // Padding to nine digits first puts each digit in its place. The fraction is then cut, not
        // rounded: 5000000 ns is "005000000", and a width of 3 leaves "005".
        digits.resize(static_cast<std::size_t>(k.digits));
        // For ".999", 120000000 ns gives ".12". If no digits remain, the separator is left out as
        // well.
        if (k.elem == Elem::kFracNines) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          if (digits.empty()) break;
        }
        out.push_back(k.token[0]);
        out += digits;
        break;
      }
    }
  }
  return out;
}

std::string Time::String() const { return Format(kTextLayout); }
std::string Time::RFC3339() const { return Format(kRFC3339Nano); }

// Reads text by walking the layout and the text together, each element taking its part from the
// front of value. The given zone applies only when the text holds neither an offset nor a zone
// name. Parts absent from the layout default to year 1, January, day 1 and midnight.
wyrerr::Result<Time> ParseInLocation(std::string_view layout, std::string_view text,
                                     const Zone& zone) {
  // Kept for error messages, because layout itself shrinks with each element.
  const std::string_view full_layout = layout;
  std::string_view value = text;
  int year = 1, month = -1, day = -1, hour = 0, minute = 0, second = 0, nsec = 0;
  int pm_set = -1;  // -1 none, 0 AM, 1 PM
  bool have_offset = false;
  int offset = 0;
  std::string zone_name;
  bool have_name = false;
  while (true) {
    Chunk k = NextChunk(layout);
    // The literal text between elements must match exactly.
    if (!StartsWith(value, k.prefix)) return ParseError(text, full_layout, value, k.prefix);
    value.remove_prefix(k.prefix.size());
    if (k.elem == Elem::kNone) {
      // Once the layout is used up, the text must be too. Leftover characters are an error and are
      // quoted in it.
      if (!value.empty()) {
        return wyrerr::Plain("parsing time \"" + std::string(text) + "\": extra text: \"" +
                             std::string(value) + "\"");
      }
      break;
    }
    layout = k.rest;
    // Some elements consume characters before they fail, so the error quotes the input as it stood
    // when the element began.
    const std::string_view before = value;
    bool ok = true;
    // Set when a value has the right form but is too large or small, which gives a different
    // message from text that cannot be read at all.
    const char* range = nullptr;
    switch (k.elem) {
      case Elem::kNone:
        break;
      case Elem::kLongYear:
        if (value.size() < 4 || !std::all_of(value.begin(), value.begin() + 4,
                                             [](char ch) { return ch >= '0' && ch <= '9'; })) {
          ok = false;
          break;
        }
        year = std::stoi(std::string(value.substr(0, 4)));
        value.remove_prefix(4);
        break;
      case Elem::kYear: {
        // Two-digit years from 69 up belong to the 1900s and the others to the 2000s: 69 is 1969
        // and 68 is 2068.
        auto v = GetNum(value, true);
        if (!v)
          ok = false;
        else
          year = *v >= 69 ? 1900 + *v : 2000 + *v;
        break;
      }
      case Elem::kLongMonth:
      case Elem::kMonth: {
        std::size_t used = 0;
        // The short form takes three letters only. Given "March" it leaves "ch", which the next
        // literal text would have to match.
        const int m = LookupName(value, kMonths, k.elem == Elem::kMonth ? 3 : 0, &used);
        if (m < 0)
          ok = false;
        else {
          month = m + 1;
          value.remove_prefix(used);
        }
        break;
      }
      case Elem::kNumMonth:
      case Elem::kZeroMonth: {
        auto v = GetNum(value, k.elem == Elem::kZeroMonth);
        if (!v)
          ok = false;
        else if (*v < 1 || *v > 12)
          range = "month";
        else
          month = *v;
        break;
      }
      case Elem::kLongWeekDay:
      case Elem::kWeekDay: {
        std::size_t used = 0;
        // The weekday must be a valid name, but it is not compared with the date.
        if (LookupName(value, kDays, k.elem == Elem::kWeekDay ? 3 : 0, &used) < 0)
          ok = false;
        else
          value.remove_prefix(used);
        break;
      }
      case Elem::kDay:
      case Elem::kUnderDay:
      case Elem::kZeroDay: {
        // The padding space is optional, so both " 5" and "5" are accepted.
        if (k.elem == Elem::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        auto v = GetNum(value, k.elem == Elem::kZeroDay);
        if (!v)
          ok = false;
        else
          day = *v;  // checked against the month below
        break;
      }
      case Elem::kHour: {
        auto v = GetNum(value, false);
        if (!v)
          ok = false;
        else if (*v > 23)
          range = "hour";
        else
          hour = *v;
        break;
      }
      case Elem::kHour12:
      case Elem::kZeroHour12: {
        // The value is kept as read, 0 to 12. AM or PM is applied after the loop, because the
        // marker may stand before the hour in the layout.
        auto v = GetNum(value, k.elem == Elem::kZeroHour12);
        if (!v)
          ok = false;
        else if (*v > 12)
          range = "hour";
        else
          hour = *v;
        break;
      }
      case Elem::kMinute:
      case Elem::kZeroMinute: {
        auto v = GetNum(value, k.elem == Elem::kZeroMinute);
        if (!v)
          ok = false;
        else if (*v > 59)
          range = "minute";
        else
          minute = *v;
        break;
      }
      case Elem::kSecond:
      case Elem::kZeroSecond: {
        auto v = GetNum(value, k.elem == Elem::kZeroSecond);
        if (!v) {
          ok = false;
          break;
        }
        if (*v > 59) {
          range = "second";
          break;
        }
        second = *v;
        // A fraction the layout does not name is read all the same.
        const Chunk next = NextChunk(layout);
        const bool layout_frac =
            next.prefix.empty() && (next.elem == Elem::kFracZeros || next.elem == Elem::kFracNines);
        if (!layout_frac && value.size() >= 2 && (value[0] == '.' || value[0] == ',') &&
            std::isdigit(static_cast<unsigned char>(value[1]))) {
          std::size_t n = 1;
          while (n < value.size() && std::isdigit(static_cast<unsigned char>(value[n]))) ++n;
          std::string digits(value.substr(1, n - 1));
          // Digits are filled up on the right to make nanoseconds, so ".5" becomes 500000000.
          // Digits after the ninth are dropped.
          digits.resize(9, '0');
          nsec = std::stoi(digits.substr(0, 9));
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::kPM:
      case Elem::kpm: {
        // The case must match the layout: "PM" accepts "AM" and "PM", but not "pm".
        std::string_view ap = value.substr(0, 2);
        const bool upper = k.elem == Elem::kPM;
        if (ap == (upper ? "PM" : "pm"))
          pm_set = 1;
        else if (ap == (upper ? "AM" : "am"))
          pm_set = 0;
        else {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        break;
      }
      case Elem::kISO8601TZ:
      case Elem::kISO8601ColonTZ:
      case Elem::kISO8601ShortTZ:
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          // have_name is not set here, so "Z" alone reaches ZoneFor as offset 0 without a name,
          // which selects UTC.
          have_offset = true;
          offset = 0;
          zone_name = "UTC";
          break;
        }
        [[fallthrough]];
      case Elem::kNumTZ:
      case Elem::kNumColonTZ:
      case Elem::kNumShortTZ: {
        const bool colon = k.elem == Elem::kNumColonTZ || k.elem == Elem::kISO8601ColonTZ;
        const bool shrt = k.elem == Elem::kNumShortTZ || k.elem == Elem::kISO8601ShortTZ;
        // The full length with its sign: "+07" is 3, "+07:00" is 6 and "+0700" is 5.
        const std::size_t need = shrt ? 3 : colon ? 6 : 5;
        if (value.size() < need || (value[0] != '+' && value[0] != '-')) {
          ok = false;
          break;
        }
        std::string_view v = value.substr(1);
        auto hh = GetNum(v, true);
        // Starts at 0 so that the short form, which has no minutes, passes the check below.
        std::optional<int> mm = 0;
        if (!shrt) {
          if (colon) {
            if (v.empty() || v[0] != ':') {
              ok = false;
              break;
            }
            v.remove_prefix(1);
          }
          mm = GetNum(v, true);
        }
        if (!hh || !mm) {
          ok = false;
          break;
        }
        if (*hh > 24 || *mm > 59) {
          range = "time zone offset";
          break;
        }
        // Seconds east of UTC: "-05:30" gives -(18000 + 1800) = -19800.
        offset = (*hh * 3600 + *mm * 60) * (value[0] == '-' ? -1 : 1);
        have_offset = true;
        value.remove_prefix(need);
        break;
      }
      case Elem::kTZ: {
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          zone_name = "UTC";
          value.remove_prefix(3);
          have_name = true;
          break;
        }
        std::size_t n = 0;
        while (n < value.size() && std::isupper(static_cast<unsigned char>(value[n]))) ++n;
        // Any run of three to five capital letters is accepted as a zone name, known or not.
        // ZoneFor decides what it means.
        if (n < 3 || n > 5) {
          ok = false;
          break;
        }
        zone_name = std::string(value.substr(0, n));
        have_name = true;
        value.remove_prefix(n);
        break;
      }
      case Elem::kFracZeros:
      case Elem::kFracNines: {
        if (value.empty() || value[0] != k.token[0]) {
          if (k.elem == Elem::kFracNines) break;  // the fraction may be left out
          ok = false;
          break;
        }
        std::size_t n = 1;
        while (n < value.size() && std::isdigit(static_cast<unsigned char>(value[n]))) ++n;
        // Zeros demand exactly the layout's number of digits, while nines accept any number from
        // one up.
        if (k.elem == Elem::kFracZeros && n - 1 != static_cast<std::size_t>(k.digits)) {
          ok = false;
          break;
        }
        if (n == 1) {
          ok = false;
          break;
        }
        std::string digits(value.substr(1, std::min<std::size_t>(n - 1, 9)));
        digits.resize(9, '0');
        nsec = std::stoi(digits);
        value.remove_prefix(n);
        break;
      }
    }
    if (range) return RangeError(text, range);
    if (!ok) return ParseError(text, full_layout, before, k.token);
  }
  // 1 PM becomes 13 and 12 PM stays 12. The next line turns 12 AM into 0.
  if (pm_set == 1 && hour < 12) hour += 12;
  if (pm_set == 0 && hour == 12) hour = 0;
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // The day can be judged only now, as month and year may follow it in the layout. The defaults
  // above must be set first, because DaysIn needs a valid month. Without a year, February 29 is
  // refused, since year 1 is not a leap year.
  if (day < 1 || day > DaysIn(year, month)) return RangeError(text, "day");

  if (have_offset || have_name) {
    // The fields are first taken as UTC and then moved back by the offset: 12:00 at +02:00 is
    // 10:00 UTC. In then applies the chosen zone to that moment.
    Time utc = Date(year, month, day, hour, minute, second, nsec, Zone::UTC());
    if (have_offset) {
      utc = utc.Add(std::chrono::seconds(-offset));
      return utc.In(ZoneFor(utc.Unix(), offset, have_name ? zone_name : "", true));
    }
    // With a name alone there is no offset to subtract. The zone is looked up at the fields read
    // as UTC, and the same fields are then placed in that zone.
    Zone z = ZoneFor(utc.Unix(), 0, zone_name, false);
    return Date(year, month, day, hour, minute, second, nsec, z);
  }
  return Date(year, month, day, hour, minute, second, nsec, zone);
}

wyrerr::Result<Time> Parse(std::string_view layout, std::string_view text) {
  return ParseInLocation(layout, text, Zone::UTC());
}

// A stricter reader than the layout parser: two digits in each field after the year, a capital
// "T", and an offset or "Z" that may not be left out.
wyrerr::Result<Time> ParseRFC3339(std::string_view text) {
  auto fail = [&](const char* why) {
    return wyrerr::Plain("cannot parse \"" + std::string(text) + "\" as RFC 3339: " + why);
  };
  // Checks the length itself, so it may be asked about a position near or past the end. The output
  // is written only on success.
  auto digits = [&](std::size_t at, std::size_t n, int* out) {
    if (at + n > text.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test has to precede the direct reads such as text[4], and || stops at the first
  // failure. Past this check all six numbers are set.
  if (!digits(0, 4, &year) || text.size() < 19 || text[4] != '-' || !digits(5, 2, &month) ||
      text[7] != '-' || !digits(8, 2, &day) || text[10] != 'T' || !digits(11, 2, &hour) ||
      text[13] != ':' || !digits(14, 2, &minute) || text[16] != ':' || !digits(17, 2, &second)) {
    return fail("invalid syntax");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  // The length of "2006-01-02T15:04:05", where the fraction or zone begins.
  std::size_t i = 19;
  int nsec = 0;
  if (i < text.size() && text[i] == '.') {
    std::size_t j = i + 1;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // Needs one to nine digits. A tenth is refused here, where ParseInLocation would drop it.
    if (j == i + 1 || j - i - 1 > 9) return fail("invalid syntax");
    std::string frac(text.substr(i + 1, j - i - 1));
    frac.resize(9, '0');
    nsec = std::stoi(frac);
    i = j;
  }
  int offset = 0;
  bool utc = false;
  if (i < text.size() && text[i] == 'Z') {
    utc = true;
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int hh, mm;
    if (!digits(i + 1, 2, &hh) || i + 3 >= text.size() || text[i + 3] != ':' ||
        !digits(i + 4, 2, &mm)) {
      return fail("invalid syntax");
    }
    // The limit is 23 hours, one less than ParseInLocation allows.
    if (hh > 23 || mm > 59) return fail("time zone offset out of range");
    offset = (hh * 3600 + mm * 60) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail("invalid syntax");
  }
  if (i != text.size()) return fail("invalid syntax");
  // Local time minus offset gives UTC: 12:00 at -05:00 becomes 17:00.
  Time t = Date(year, month, day, hour, minute, second, nsec, Zone::UTC())
               .Add(std::chrono::seconds(-offset));
  if (utc) return t;
  // "+00:00" also ends up as UTC here, because ZoneFor returns it for a zero offset without a
  // name.
  return t.In(ZoneFor(t.Unix(), offset, "", true));
}

}  // namespace wyrtime
