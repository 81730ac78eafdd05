/*
 * Checks that records declared inside and outside their struct are both found, partly at compile
 * time, and that walking their fields gives names, keys, options and usable member pointers.
 */
#include "shared/wyrrec/wyrrec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Sample {
  std::string Name;
  int Port = 0;
  bool Hidden = false;
  WYR_RECORD(Sample, WYR_KEY(Name, "name"), WYR_KEY(Port, "port,omitempty"), WYR_FIELD(Hidden));
};

struct Outside {
  int A = 0;
};
// Must stand in the struct's own namespace, because argument-dependent lookup searches there.
WYR_RECORD_OUTSIDE(Outside, WYR_KEY(A, "a"))

static_assert(wyrrec::Record<Sample>);
static_assert(wyrrec::Record<Outside>);
static_assert(!wyrrec::Record<int>);
static_assert(wyrrec::kFieldCount<Sample> == 3);

TEST(WyrrecTest, FieldsInDeclarationOrderWithKeysAndOptions) {
  std::vector<std::string> seen;
  Sample s{"x", 7, true};
  // Port's tag is "port,omitempty", so key() stops at the comma and yields "port".
  wyrrec::ForEachField<Sample>([&](const auto& f) {
    seen.push_back(std::string(f.name) + "|" + std::string(f.key()) + "|" +
                   (f.omitempty() ? "o" : "-"));
    (void)(s.*f.ptr);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Name|name|-", "Port|port|o", "Hidden|Hidden|-"}));
}

TEST(WyrrecTest, OutsideDeclarationAndMemberAccess) {
  Outside o{42};
  int got = 0;
  wyrrec::ForEachField<Outside>([&](const auto& f) { got = o.*f.ptr; });
  EXPECT_EQ(got, 42);
}

}  // namespace
