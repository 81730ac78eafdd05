// The postfix form: its components and its JSON.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "shared/jsoncodec/jsoncodec.h"
#include "shared/policyrules/policyrules.h"
#include "shared/qlog/qlog.h"
#include "shared/vfmt/vfmt.h"
#include "shared/wyrerr/wyrerr.h"

namespace policyrules {

ComponentType Type(const RuleComponent& c) {
  return std::visit([](const auto& v) { return v.Type(); }, c);
}

wyrerr::Err Validate(const RuleComponent& c) {
  return std::visit([](const auto& v) { return v.Validate(); }, c);
}

void WyrJsonWrite(std::string& out, const RawArgs& v) { out += v.json.empty() ? "null" : v.json; }

wyrerr::Err WyrJsonRead(const jsoncodec::Value& in, RawArgs& v) {
  // Kept as text so the component is decoded, and its failure reported, on
  // its own; null counts as absent.
  v.json = in.is_null() ? std::string() : jsoncodec::Encode(in);
  return nullptr;
}

void WyrJsonWrite(std::string& out, const Policy& p) {
  // Encoding a component cannot fail, so neither can MarshalJSON.
  wyrerr::Result<std::string> text = p.MarshalJSON();
  out += text.ok() ? *text : std::string("null");
}

wyrerr::Err WyrJsonRead(const jsoncodec::Value& in, Policy& p) {
  return p.UnmarshalJSON(jsoncodec::Encode(in));
}

wyrerr::Result<std::string> Policy::MarshalJSON() const {
  qlog::TracePrintf("%s: start", "Policy::MarshalJSON");
  IntermediatePolicy ip;
  ip.Components.emplace();  // an empty policy writes [] rather than null
  ip.Components->reserve(Components.size());
  for (const RuleComponent& c : Components) {
    ip.Components->push_back(IntermediateComponent{
        Type(c), RawArgs{std::visit([](const auto& v) { return jsoncodec::Encode(v); }, c)}});
  }
  return jsoncodec::Encode(ip);
}

namespace {

// Decodes one component's "args"; an absent or null "args" has no text and
// fails like any other undecodable one.
template <class T>
wyrerr::Err DecodeArgs(const RawArgs& args, T& out) {
  if (wyrerr::Err err = jsoncodec::Decode(args.json, out)) {
    return wyrerr::New(wyrerr::ErrInvalidPolicyFormat,
                       "Error decoding policy component from JSON format", err);
  }
  return out.Validate();
}

}  // namespace

wyrerr::Err Policy::UnmarshalJSON(std::string_view data) {
  IntermediatePolicy ip;
  if (wyrerr::Err err = jsoncodec::Decode(data, ip)) {
    return wyrerr::New(wyrerr::ErrInvalidPolicyFormat, "Error decoding policy from JSON format",
                       err);
  }
  const std::size_t n = ip.Components ? ip.Components->size() : 0;
  qlog::TracePrintf("Number of Components: %d", n);
  std::size_t operands = 0, operators = 0, depth = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const IntermediateComponent& entry = (*ip.Components)[i];
    if (entry.Type == kComponentOperand) {
      RuleOperand operand;
      if (wyrerr::Err err = DecodeArgs(entry.Args, operand)) return err;
      ++operands;
      ++depth;
      Components.emplace_back(std::move(operand));
    } else if (entry.Type == kComponentOperator) {
      RuleOperator op;
      if (wyrerr::Err err = DecodeArgs(entry.Args, op)) return err;
      ++operators;
      if (depth < 2) {
        return wyrerr::New(
            wyrerr::ErrInvalidPolicyFormat,
            vfmt::Sprintf("Invalid placement for operator, operands: %d, operators: %d\n", operands,
                          operators),
            nullptr);
      }
      --depth;
      Components.emplace_back(std::move(op));
    } else {
      return wyrerr::New(wyrerr::ErrInvalidRuleType,
                         vfmt::Sprintf("Invalid component(%s) type at index: %d\n", entry.Type, i),
                         nullptr);
    }
  }
  if (depth >= 2) {
    return wyrerr::New(
        wyrerr::ErrInvalidPolicyFormat,
        vfmt::Sprintf(
            "Operand and operator mismatch, not enough operators, operands: %d, operators: %d\n",
            operands, operators),
        nullptr);
  }
  return nullptr;
}

namespace {

// The appended component is what a round trip through JSON makes of the
// argument, so it is exactly what an agent would later read.
template <class T>
wyrerr::Result<T> JsonCopy(const T& v) {
  T copy;
  if (wyrerr::Err err = jsoncodec::Decode(jsoncodec::Encode(v), copy)) {
    return wyrerr::New(wyrerr::ErrInvalidPolicyFormat, "Error unmarshalling component from JSON",
                       err);
  }
  return copy;
}

}  // namespace

wyrerr::Err Policy::AddOperand(const RuleOperand& operand) {
  wyrerr::Result<RuleOperand> copy = JsonCopy(operand);
  if (!copy.ok()) return copy.err();
  if (wyrerr::Err err = copy->Validate()) return err;
  qlog::TracePrintf("Type: %s\n", copy->Type());
  Components.emplace_back(std::move(copy).value());
  return nullptr;
}

wyrerr::Err Policy::AddOperator(const RuleOperator& op) {
  wyrerr::Result<RuleOperator> copy = JsonCopy(op);
  if (!copy.ok()) return copy.err();
  if (wyrerr::Err err = copy->Validate()) return err;
  Components.emplace_back(std::move(copy).value());
  return nullptr;
}

}  // namespace policyrules
