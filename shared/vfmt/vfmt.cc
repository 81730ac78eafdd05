/*
 * Parses format strings and prints the events that a walked operand sends. AppendFormat copies
 * plain text, cuts out a verb and hands the next operand to PrintArg, which builds a Printer, runs
 * the operand's walk and calls Finish. The operand's first value event goes through Begin to Top,
 * where the verb is accepted, answered with an address or turned into a mismatch marker; nested
 * events then write without that check. The helpers append to the same output string, so text
 * already in it stays. A format that does not fit yields marker text instead of a failure.
 */
#include "shared/vfmt/vfmt.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace vfmt {

using internal::Printer;

namespace {

// 64 bits need at most 20 characters in base 10 and 16 in base 16, so the buffer is large enough
// and the error code is not looked at.
void AppendUnsigned(std::string& out, unsigned long long v, int base = 10) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, res.ptr);
}

void AppendSigned(std::string& out, long long v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendAddress(std::string& out, const void* p) {
  out += "0x";
  AppendUnsigned(out, reinterpret_cast<std::uintptr_t>(p), 16);
}

// Go's %v of a float: shortest digits that read back as the same value,
// exponent form when the decimal exponent is below -4 or 6 and over.
void AppendFloat(std::string& out, double v, bool single) {
  // NaN and infinity go first, since their text has no digits and exponent for the code below to
  // take apart.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // A float is converted as a float: 0.1f widened to double would need many more digits than 0.1
  // to read back.
  std::to_chars_result res =
      single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                             std::chars_format::scientific)
             : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  if (negative) out += '-';
  // 1234567 has exp 6 and takes this form, 1.234567e+06, while 123456 has exp 5 and stays plain.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int abs_exp = exp < 0 ? -exp : exp;
    if (abs_exp < 10) out += '0';
    AppendUnsigned(out, static_cast<unsigned>(abs_exp));
    return;
  }
  // For 2.25 digits is 225 and exp 0, so point is 1 and the output is 2, a dot and 25. For 0.0001
  // point is -3, which puts three zeros between the dot and the 1. For 1500 digits is 15 and point
  // 4, so two zeros follow.
  const int point = exp + 1;  // digits before the decimal point
  const int nd = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

// Writes v / 10^prec with its fraction, trailing zeros dropped.
void AppendFraction(std::string& out, unsigned long long v, int prec) {
  // With v 1500 and prec 3, scale is 1000: 1 is written, frac is 500, and its digits are cut to 5,
  // giving 1.5.
  unsigned long long scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  AppendUnsigned(out, v / scale);
  unsigned long long frac = v % scale;
  if (frac == 0) return;
  // Filling from the right keeps leading zeros, so 1050 with prec 3 gives 1.05. frac is not zero
  // here, so the trim below leaves at least one digit.
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  out += '.';
  out += digits;
}

void AppendDuration(std::string& out, long long d) {
  const bool negative = d < 0;
  // Negating as unsigned is defined even for the smallest long long, whose magnitude does not fit
  // in a signed one.
  const unsigned long long u =
      negative ? 0ULL - static_cast<unsigned long long>(d) : static_cast<unsigned long long>(d);
  if (negative) out += '-';
  constexpr unsigned long long kSecond = 1000000000ULL;
  if (u < kSecond) {
    if (u == 0) {
      out += "0s";
    } else if (u < 1000) {
      AppendUnsigned(out, u);
      out += "ns";
    } else if (u < 1000000) {
      AppendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return;
  }
  const unsigned long long whole = u / kSecond;
  const unsigned long long hours = whole / 3600;
  const unsigned long long minutes = whole / 60 % 60;
  if (hours > 0) {
    AppendUnsigned(out, hours);
    out += 'h';
  }
  // Tests the whole seconds rather than minutes, so that 72h still shows its zero minutes in
  // 72h0m0s.
  if (whole >= 60) {
    AppendUnsigned(out, minutes);
    out += 'm';
  }
  // Joins the seconds below a minute with the nanoseconds. For 61250ms whole is 61, so this is
  // 1250000000 over 10^9, printed as 1.25 after 1m.
  AppendFraction(out, (whole % 60) * kSecond + u % kSecond, 9);
  out += 's';
}

// "qalmsg::DbTier" -> "DbTier", as markers name a record.
std::string ShortName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, which the caller must release with free.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // The search for :: ends at the first <, so qualifiers inside template arguments are not taken
  // for the type's own: a::B<c::D> gives B<c::D>. Without a <, open is npos and the whole name is
  // searched.
  const std::size_t open = name.find('<');
  const std::size_t colon = name.rfind("::", open);
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

std::string_view IntName(int bytes) {
  switch (bytes) {
    case 1:
      return "int8";
    case 2:
      return "int16";
    default:
      return "int64";  // int plays Go's int
  }
}

std::string_view UintName(int bytes) {
  switch (bytes) {
    case 1:
      return "uint8";
    case 2:
      return "uint16";
    case 4:
      return "uint32";
    default:
      return "uint64";
  }
}

// One verb at format[i] (after '%' and flags): a whole UTF-8 sequence, so a
// marker never splits a character.
std::size_t VerbLength(std::string_view format, std::size_t i) {
  const auto c = static_cast<unsigned char>(format[i]);
  std::size_t len = 1;
  if (c >= 0xF0) {
    len = 4;
  } else if (c >= 0xE0) {
    len = 3;
  } else if (c >= 0xC0) {
    len = 2;
  }
  // A sequence cut off by the end of the format is shortened to what is there.
  return std::min(len, format.size() - i);
}

void PrintArg(std::string& out, const internal::Arg& arg, std::string_view verb, bool plus,
              Printer::Mode mode) {
  Printer p(out, verb, plus, mode);
  arg.walk(p, arg.value);
  p.Finish();
}

}  // namespace

// Checks the verb once per operand: nested events pass straight through unless output is muted,
// and started_ is set before Top runs so that no later event at depth 0 is checked again.
bool Printer::Begin(Kind kind, std::string_view type_name, const void* addr) {
  if (mute_) return false;
  if (!AtTop()) return true;
  started_ = true;
  return Top(kind, type_name, addr);
}

bool Printer::Top(Kind kind, std::string_view type_name, const void* addr) {
  // Leftover operands are shown as type=value, but a nil has no type name to show.
  if (mode_ == Mode::kExtra) {
    if (kind != Kind::kNil) {
      out_ += type_name;
      out_ += '=';
    }
    return true;
  }
  if (verb_ == "v" || verb_ == "s") return true;
  if ((verb_ == "d" || verb_ == "u") &&
      (kind == Kind::kInt || kind == Kind::kUint || kind == Kind::kDuration)) {
    decimal_ = true;
    return true;
  }
  if (verb_ == "t" && kind == Kind::kBool) return true;
  // An address is the full output for %p, so the rest of the walk is muted. A nil passes a null
  // addr and prints 0x0.
  if (verb_ == "p" && (kind == Kind::kPointer || kind == Kind::kList || kind == Kind::kMap ||
                       kind == Kind::kError || kind == Kind::kNil)) {
    AppendAddress(out_, addr);
    mute_ = true;
    return false;
  }
  out_ += "%!";
  out_ += verb_;
  out_ += '(';
  marker_ = true;
  // The text is complete here, and returning false keeps Nil from writing it a second time.
  if (kind == Kind::kNil) {
    out_ += "<nil>";
    mute_ = true;
    return false;
  }
  out_ += type_name;
  out_ += '=';
  // From here the value prints as for %v without field names, so %d on a record gives
  // %!d(RunTier={17 3}). Finish adds the parenthesis.
  verb_ = "v";
  plus_ = false;
  return true;
}

void Printer::Finish() {
  if (marker_) out_ += ')';
}

void Printer::Int(long long v, int bytes) {
  if (Begin(Kind::kInt, IntName(bytes), nullptr)) AppendSigned(out_, v);
}

void Printer::Uint(unsigned long long v, int bytes) {
  if (Begin(Kind::kUint, UintName(bytes), nullptr)) AppendUnsigned(out_, v);
}

void Printer::Float(double v, bool single) {
  if (Begin(Kind::kFloat, single ? "float32" : "float64", nullptr)) AppendFloat(out_, v, single);
}

void Printer::Bool(bool v) {
  if (Begin(Kind::kBool, "bool", nullptr)) out_ += v ? "true" : "false";
}

void Printer::Text(std::string_view v) {
  if (Begin(Kind::kText, "string", nullptr)) out_ += v;
}

void Printer::Nil() {
  if (Begin(Kind::kNil, "", nullptr)) out_ += "<nil>";
}

void Printer::Address(const void* p) {
  if (Begin(Kind::kPointer, "pointer", p)) AppendAddress(out_, p);
}

void Printer::ErrorText(std::string_view text, const void* addr) {
  if (Begin(Kind::kError, "error", addr)) out_ += text;
}

void Printer::StringerText(std::string_view text, const std::type_info& type) {
  if (mute_) return;
  // The name is only needed for a marker; demangle it only then.
  const bool named = AtTop() && (mode_ == Mode::kExtra || !(verb_ == "v" || verb_ == "s"));
  const std::string name = named ? ShortName(type) : std::string();
  if (Begin(Kind::kOther, name, nullptr)) out_ += text;
}

void Printer::Duration(long long nanos) {
  if (!Begin(Kind::kDuration, "duration", nullptr)) return;
  if (decimal_) {
    AppendSigned(out_, nanos);
  } else {
    AppendDuration(out_, nanos);
  }
}

void Printer::Bytes(const unsigned char* data, std::size_t n) {
  if (!Begin(Kind::kList, "list", data)) return;
  // Inside a marker verb_ is already v, so bytes given to an unfit verb print as numbers.
  if (verb_ == "s") {
    out_.append(reinterpret_cast<const char*>(data), n);
    return;
  }
  out_ += '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out_ += ' ';
    AppendUnsigned(out_, data[i]);
  }
  out_ += ']';
}

void Printer::Ref(const void* addr) {
  // For verbs other than %p started_ stays unset, so the target's own event still counts as
  // top-level and a marker carries the target's type name.
  if (mute_ || !AtTop() || mode_ != Mode::kVerb || verb_ != "p") return;
  started_ = true;
  AppendAddress(out_, addr);
  mute_ = true;
}

void Printer::BeginRecord(const std::type_info& type) {
  if (mute_) return;
  // Worked out before Begin, because Begin sets started_ and AtTop would then be false. Demangling
  // is skipped when no name will be printed.
  const bool named = AtTop() && (mode_ == Mode::kExtra || !(verb_ == "v" || verb_ == "s"));
  const std::string name = named ? ShortName(type) : std::string();
  if (!Begin(Kind::kRecord, name, nullptr)) return;
  out_ += '{';
  ++depth_;
}

void Printer::Field(std::string_view name, std::size_t i) {
  if (mute_) return;
  if (i > 0) out_ += ' ';
  if (plus_) {
    out_ += name;
    out_ += ':';
  }
}

void Printer::EndRecord() {
  if (mute_) return;
  out_ += '}';
  --depth_;
}

void Printer::BeginList(const void* storage) {
  if (!Begin(Kind::kList, "list", storage)) return;
  out_ += '[';
  ++depth_;
}

void Printer::Elem(std::size_t i) {
  if (!mute_ && i > 0) out_ += ' ';
}

void Printer::EndList() {
  if (mute_) return;
  out_ += ']';
  --depth_;
}

void Printer::BeginMap(const void* addr) {
  if (!Begin(Kind::kMap, "map", addr)) return;
  out_ += "map[";
  ++depth_;
}

void Printer::Key(std::size_t i) {
  if (!mute_ && i > 0) out_ += ' ';
}

void Printer::Value() {
  if (!mute_) out_ += ':';
}

void Printer::EndMap() {
  if (mute_) return;
  out_ += ']';
  --depth_;
}

namespace internal {

void AppendFormat(std::string& out, std::string_view format, const Arg* args, std::size_t n) {
  std::size_t next = 0;
  std::size_t i = 0;
  const std::size_t end = format.size();
  while (i < end) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    // Flags, width and precision are read and ignored, except '+' for %+v.
    bool plus = false;
    // A 0 counts as a flag here, so %05d reads 0 as a flag and 5 as the width.
    while (i < end && (format[i] == '+' || format[i] == '-' || format[i] == '#' ||
                       format[i] == ' ' || format[i] == '0')) {
      plus = plus || format[i] == '+';
      ++i;
    }
    while (i < end && format[i] >= '0' && format[i] <= '9') ++i;
    if (i < end && format[i] == '.') {
      ++i;
      while (i < end && format[i] >= '0' && format[i] <= '9') ++i;
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      // Leaves the loop but not the function, so unused operands are still listed as extra below.
      break;
    }
    const std::size_t len = VerbLength(format, i);
    const std::string_view verb = format.substr(i, len);
    i += len;
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    PrintArg(out, args[next++], verb, plus && verb == "v", Printer::Mode::kVerb);
  }
  if (next < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      PrintArg(out, args[k], "v", false, Printer::Mode::kExtra);
    }
    out += ')';
  }
}

void AppendSprint(std::string& out, const Arg* args, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    // For "a", 5, 6, "b" the one blank falls between 5 and 6, giving a5 6b.
    if (k > 0 && !args[k].text && !args[k - 1].text) out += ' ';
    PrintArg(out, args[k], "v", false, Printer::Mode::kVerb);
  }
}

void AppendList(std::string& out, const Arg* args, std::size_t n) {
  out += '[';
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) out += ' ';
    PrintArg(out, args[k], "v", false, Printer::Mode::kVerb);
  }
  out += ']';
}

}  // namespace internal
}  // namespace vfmt
