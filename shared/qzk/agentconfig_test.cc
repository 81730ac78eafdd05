// Agent configuration records against the local ZooKeeper over TLS.

#include "shared/qzk/agentconfig.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qzk/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace qzk {
namespace {

using wyrtest::HasText;
using wyrtest::IsOk;

using ::testing::HasSubstr;
using wyrtest::HasCode;
using wyrtest::HasMessage;

using test::StoreTest;

// A record that differs from an empty one just in Fdn, enough to tell which record came back.
AgtSpecInfo Named(std::string fdn) {
  AgtSpecInfo r;
  r.Fdn = std::move(fdn);
  return r;
}

// Store puts raw JSON in place without the module's encoder, which allows malformed records and
// foreign key spellings. Node gives the full path, for checking or deleting a node directly.
class AgentConfigTest : public StoreTest {
 protected:
  std::string Node(const std::string& name) { return AgentConfigPath() + "/" + name; }
  void Store(const std::string& name, const std::string& json) {
    AdminPut(Cfg("/agentconfig/" + name), json);
  }
};

TEST_F(AgentConfigTest, RecordsAreStoredWithEveryKeyInOrder) {
  AgtSpecInfo rec;
  rec.Version = 2;
  rec.Fdn = "fs01";
  rec.Id = "17";
  rec.DataServers = std::vector<std::string>{};
  rec.AgtPort = "8000";
  rec.Throttleduration = 5;
  rec.Throttlefilelimit = 9;
  rec.IsOfflineModeActive = "no";
  ASSERT_EQ(SetAgtInfobyName("fs01", rec), nullptr);
  // Compared as text because the stored form matters: an absent list is null and an empty one is
  // [], unset fields are still written, and the last two limits and switches keep their member
  // names as keys.
  EXPECT_EQ(AdminGet(Node("fs01")),
            R"({"version":2,"fdn":"fs01","id":"17","gatewayservers":null,"dataservers":[],)"
            R"("agentisenabled":"","agtport":"8000","rcagtport":"","scanport":"","loglvl":"",)"
            R"("throttleenabled":"","throttleduration":5,"Throttlefilelimit":9,)"
            R"("IsOfflineModeActive":"no"})");
  auto back = GetAgtInfobyName("fs01");
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(back->found);
  // Also shows that null and empty lists survive the round trip as different values.
  EXPECT_EQ(back->value, rec);

  // A whole record replaces the stored one.
  AgtSpecInfo other;
  other.Fdn = "fs01";
  ASSERT_EQ(SetAgtInfobyName("fs01", other), nullptr);
  // The id, port and throttle values of the first record are gone: a write does not merge with
  // what was stored.
  EXPECT_EQ(GetAgtInfobyName("fs01")->value, other);

  auto anon = Anonymous();
  // A connection without credentials may not read the node.
  EXPECT_EQ(zkclient::CodeOf(anon->Get(Node("fs01")).err()), zkclient::Code::kNoAuth);
}

// Keys match in any case, so "FDN" and "throttlefilelimit" reach their fields. Unknown keys are
// skipped: "isoffline" is not the offline field's key, so that field stays empty.
TEST_F(AgentConfigTest, RecordsOfOtherWriters) {
  Store("fs02", R"({"FDN":"fs02","throttlefilelimit":40,"isoffline":"yes","extra":[1]})");
  auto r = GetAgtInfobyName("fs02");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->value.Fdn, "fs02");
  EXPECT_EQ(r->value.Throttlefilelimit, 40);
  EXPECT_EQ(r->value.IsOfflineModeActive, "");

  Store("bad", "{not json");
  auto bad = GetAgtInfobyName("bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.err(), HasCode(wyrerr::ErrConfigReadFailed));
  // The message names the record, which tells a reader of the log which node to repair.
  EXPECT_THAT(bad.err(), HasMessage("Error while unmarshaling object bad"));
}

// Absence is not a failure when reading or deleting: reads succeed with found false and a default
// value, and deleting a record that does not exist succeeds.
TEST_F(AgentConfigTest, MissingRecordsAndDeletion) {
  auto none = GetAgtInfobyName("nobody");
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->found);
  EXPECT_EQ(none->value, AgtSpecInfo{});
  EXPECT_EQ(DelAgtInfobyName("nobody"), nullptr);

  ASSERT_EQ(SetAgtInfobyName("fs01", AgtSpecInfo{}), nullptr);
  ASSERT_EQ(DelAgtInfobyName("fs01"), nullptr);
  EXPECT_FALSE(AdminGet(Node("fs01")).has_value());

  // The shared records follow the same rule here; it is GetAgentConfig that insists on them.
  auto g = GetAgtGlobalInfo();
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->found);
  auto d = GetDefaultAgtInfo();
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->found);
}

TEST_F(AgentConfigTest, GlobalAndDefaultRecords) {
  ASSERT_EQ(SetAgtGlobalInfo(3, "glob", "yes"), nullptr);
  // The third field is stored under "useinsecure", not under its member name.
  EXPECT_EQ(AdminGet(Node("agtglobalinfo")), R"({"version":3,"fdn":"glob","useinsecure":"yes"})");
  auto g = GetAgtGlobalInfo();
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->found);
  EXPECT_EQ(g->value, (AgtGlobalInfo{3, "glob", "yes"}));

  AgtSpecInfo def;
  def.AgtPort = "8000";
  ASSERT_EQ(SetDefaultAgtInfo(def), nullptr);
  EXPECT_EQ(GetDefaultAgtInfo()->value, def);
  EXPECT_EQ(GetAgtInfobyName("agtdefaultinfo")->value, def) << "reading a reserved name is fine";

  // Valid JSON of the wrong kind, an array and below it a number, must fail like broken text does.
  Store("agtglobalinfo", "[]");
  auto bad = GetAgtGlobalInfo();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.err(), HasMessage("Error while unmarshaling agent global info"));
  Store("agtdefaultinfo", "7");
  auto bad_def = GetDefaultAgtInfo();
  ASSERT_FALSE(bad_def.ok());
  // This is the outer message that GetDefaultAgtInfo adds around the decoding error.
  EXPECT_THAT(bad_def.err(), HasMessage("error while getting agent default info"));
}

// The reserved names are the caller's to write and delete like any other.
TEST_F(AgentConfigTest, ReservedNamesAreWrittenAsGiven) {
  ASSERT_EQ(SetAgtGlobalInfo(1, "g", "no"), nullptr);
  ASSERT_EQ(SetDefaultAgtInfo(Named("default")), nullptr);
  // Goes to the same node as SetDefaultAgtInfo, so the next read of the default sees it.
  ASSERT_EQ(SetAgtInfobyName("agtdefaultinfo", Named("replaced")), nullptr);
  EXPECT_EQ(GetDefaultAgtInfo()->value, Named("replaced"));
  // fs01 has no record, so its effective configuration is the replaced default, unmerged.
  EXPECT_EQ(GetAgentConfig("fs01")->Asi, Named("replaced"));
  for (std::string name : {"agtglobalinfo", "scnrdefaultinfo", "qxdefaultconfiginfo"}) {
    SCOPED_TRACE(name);
    // For agtglobalinfo this overwrites the global record with one of the agent type, and the
    // delete below removes it.
    ASSERT_EQ(SetAgtInfobyName(name, Named(name)), nullptr);
    EXPECT_EQ(GetAgtInfobyName(name)->value, Named(name));
    ASSERT_EQ(DelAgtInfobyName(name), nullptr);
    EXPECT_FALSE(AdminGet(Node(name)).has_value());
  }
  // The global record written at the start was deleted through the per-agent call.
  EXPECT_FALSE(GetAgtGlobalInfo()->found);
}

// A name that would reach another node is refused as input; an empty one
// names no node and fails as the store does for a path it refuses.
TEST_F(AgentConfigTest, NamesThatReachNoNodeOfTheirOwn) {
  // Both shared records exist, so GetAgentConfig below can fail only because of the name.
  ASSERT_EQ(SetAgtGlobalInfo(1, "g", "no"), nullptr);
  ASSERT_EQ(SetDefaultAgtInfo(Named("default")), nullptr);
  // "../loglevel" would lead out of the agent directory to a sibling node. The last name holds a
  // NUL byte, which needs the explicit length 2; a plain literal would end at "a".
  for (std::string name : {std::string("."), std::string(".."), std::string("../loglevel"),
                           std::string("a/b"), std::string("a\0", 2)}) {
    SCOPED_TRACE(name);
    // The list runs all four calls before the loop looks at the first error, so every entry point
    // is tried with each name.
    for (wyrerr::Err e : {SetAgtInfobyName(name, AgtSpecInfo{}), DelAgtInfobyName(name),
                          GetAgtInfobyName(name).err(), GetAgentConfig(name).err()}) {
      ASSERT_THAT(e, HasCode(wyrerr::ErrInvalidInput));
      EXPECT_THAT(e, HasMessage(HasSubstr("agent name")));
    }
  }
  // The node that "../loglevel" points to still has its value, so neither the write nor the delete
  // reached it.
  EXPECT_EQ(AdminGet(Cfg("/loglevel")), "error");

  // Empty names pass the name check and fail later, so the code tells a write from a read failure,
  // not invalid input. The write and delete messages end in a space because the name that would
  // follow is empty.
  struct Case {
    std::string what;
    wyrerr::Err err;
    wyrerr::ErrorCodeT code;
    std::string message;
  } cases[] = {
      {"write", SetAgtInfobyName("", AgtSpecInfo{}), wyrerr::ErrConfigWriteFailed,
       "Error while checking object "},
      {"delete", DelAgtInfobyName(""), wyrerr::ErrConfigWriteFailed,
       "Error while checking object "},
      {"read", GetAgtInfobyName("").err(), wyrerr::ErrConfigReadFailed, "configuration not found"},
      {"effective", GetAgentConfig("").err(), wyrerr::ErrConfigReadFailed,
       "configuration not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_THAT(c.err, HasCode(c.code));
    EXPECT_THAT(c.err, HasMessage(c.message));
  }
}

TEST_F(AgentConfigTest, ListingSkipsTheSharedRecordsAndRecordsGoneMeanwhile) {
  auto empty = GetAllAgtInfo();
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty());
  // The directory node exists after the listing although no record has been written.
  EXPECT_TRUE(AdminGet(AgentConfigPath()).has_value());

  ASSERT_EQ(SetAgtGlobalInfo(1, "g", "no"), nullptr);
  ASSERT_EQ(SetDefaultAgtInfo(Named("default")), nullptr);
  // Two shared records with different treatment: the scanner default is left out of the listing,
  // while the qx one is returned.
  Store("scnrdefaultinfo", R"({"fdn":"scanner"})");
  Store("qxdefaultconfiginfo", R"({"fdn":"qx"})");
  for (std::string name : {"a1", "a2", "gone"}) {
    ASSERT_EQ(SetAgtInfobyName(name, Named(name)), nullptr);
  }
  // Runs between the listing and the reads and deletes "gone" at that moment, which makes the race
  // repeatable. Version -1 matches any version of the node.
  SetStepHookForTest([this](std::string_view step, const std::string& path) {
    if (step == "listed" && path == AgentConfigPath()) (void)Admin().Delete(Node("gone"), -1);
  });
  auto all = GetAllAgtInfo();
  ASSERT_THAT(all, IsOk());
  std::vector<std::string> fdns;
  for (const auto& r : *all) fdns.push_back(r.Fdn);
  // Sorted because the store promises no order for child names.
  std::sort(fdns.begin(), fdns.end());
  // "gone" was listed but is missing without an error, and "default" and "scanner" were skipped by
  // name.
  EXPECT_EQ(fdns, (std::vector<std::string>{"a1", "a2", "qx"}));

  // A single record that cannot be decoded makes the whole call fail.
  Store("broken", "{");
  auto bad = GetAllAgtInfo();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.err(), HasMessage("error while getting agent default info"));
}

// Each row stores one agent record, or none, and compares the merged result with the expected
// JSON. The default record has a value in every field, so a field that was wrongly filled or
// wrongly kept shows up.
TEST_F(AgentConfigTest, EffectiveConfigurationMergesTheDefaultRecord) {
  // Written in the encoder's key order and without spaces, because it is also compared directly
  // with encoded output.
  const std::string def =
      R"({"version":9,"fdn":"dflt","id":"0","gatewayservers":["g1"],"dataservers":["d1","d2"],)"
      R"("agentisenabled":"yes","agtport":"8000","rcagtport":"8001","scanport":"8002",)"
      R"("loglvl":"info","throttleenabled":"true","throttleduration":60,)"
      R"("Throttlefilelimit":100,"IsOfflineModeActive":"no"})";
  struct Case {
    std::string name;
    std::optional<std::string> agent;  // the agent's stored record, if any
    std::string want;                  // the expected Asi as JSON
  };
  // The last two rows mark the throttle rule: an empty switch discards the agent's 5 and 7 in
  // favour of 60 and 100, while "false" keeps its duration of 0 and its absent limit, read as 0.
  const std::vector<Case> cases = {
      {"no record: the default whole", std::nullopt, def},
      {"empty record: every gap filled, own version, fdn and id kept", "{}",
       R"({"version":0,"fdn":"","id":"","gatewayservers":["g1"],"dataservers":["d1","d2"],)"
       R"("agentisenabled":"yes","agtport":"8000","rcagtport":"8001","scanport":"8002",)"
       R"("loglvl":"info","throttleenabled":"true","throttleduration":60,)"
       R"("Throttlefilelimit":100,"IsOfflineModeActive":"no"})"},
      {"null lists filled, empty list kept",
       R"({"fdn":"fs1","gatewayservers":null,"dataservers":[]})",
       R"({"version":0,"fdn":"fs1","id":"","gatewayservers":["g1"],"dataservers":[],)"
       R"("agentisenabled":"yes","agtport":"8000","rcagtport":"8001","scanport":"8002",)"
       R"("loglvl":"info","throttleenabled":"true","throttleduration":60,)"
       R"("Throttlefilelimit":100,"IsOfflineModeActive":"no"})"},
      {"own texts kept",
       R"({"fdn":"fs1","id":"5","gatewayservers":["own"],"agentisenabled":"no","agtport":"9",)"
       R"("rcagtport":"10","scanport":"11","loglvl":"debug","IsOfflineModeActive":"yes"})",
       R"({"version":0,"fdn":"fs1","id":"5","gatewayservers":["own"],"dataservers":["d1","d2"],)"
       R"("agentisenabled":"no","agtport":"9","rcagtport":"10","scanport":"11",)"
       R"("loglvl":"debug","throttleenabled":"true","throttleduration":60,)"
       R"("Throttlefilelimit":100,"IsOfflineModeActive":"yes"})"},
      {"no throttle switch: all three from the default",
       R"({"throttleenabled":"","throttleduration":5,"Throttlefilelimit":7})",
       R"({"version":0,"fdn":"","id":"","gatewayservers":["g1"],"dataservers":["d1","d2"],)"
       R"("agentisenabled":"yes","agtport":"8000","rcagtport":"8001","scanport":"8002",)"
       R"("loglvl":"info","throttleenabled":"true","throttleduration":60,)"
       R"("Throttlefilelimit":100,"IsOfflineModeActive":"no"})"},
      {"own throttle switch: all three own, zeros included",
       R"({"throttleenabled":"false","throttleduration":0})",
       R"({"version":0,"fdn":"","id":"","gatewayservers":["g1"],"dataservers":["d1","d2"],)"
       R"("agentisenabled":"yes","agtport":"8000","rcagtport":"8001","scanport":"8002",)"
       R"("loglvl":"info","throttleenabled":"false","throttleduration":0,)"
       R"("Throttlefilelimit":0,"IsOfflineModeActive":"no"})"},
  };
  // Needed in every row, as GetAgentConfig fails without a global record.
  ASSERT_EQ(SetAgtGlobalInfo(4, "glob", "no"), nullptr);
  Store("agtdefaultinfo", def);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Admin().Delete(Node("fs1"), -1);
    // The row before has left its record, so it is deleted first; otherwise a row without a record
    // would see the old one.
    if (c.agent) Store("fs1", *c.agent);
    auto r = GetAgentConfig("fs1");
    ASSERT_THAT(r, IsOk());
    // Comparing JSON makes the difference between a null and an empty list visible in the failure
    // text.
    EXPECT_EQ(jsoncodec::Encode(r->Asi), c.want);
    EXPECT_EQ(r->Agi, (AgtGlobalInfo{4, "glob", "no"}));
  }

  // The name has no record here and gets no special handling, so the result is the default whole,
  // with version 9 and fdn "dflt".
  auto qx = GetAgentConfig("qxdefaultconfiginfo");
  ASSERT_THAT(qx, IsOk());
  EXPECT_EQ(jsoncodec::Encode(qx->Asi), def);
}

// Removes one shared record at a time, so each of the two errors is reached on its own.
TEST_F(AgentConfigTest, DefaultAndGlobalRecordsAreRequired) {
  AgtSpecInfo complete = Named("fs1");
  complete.Throttleenabled = "true";
  ASSERT_EQ(SetAgtInfobyName("fs1", complete), nullptr);
  ASSERT_EQ(SetAgtGlobalInfo(1, "g", "no"), nullptr);
  // The agent has a record and the global one exists, yet the call fails: there is no fallback to
  // the agent's own values.
  auto r = GetAgentConfig("fs1");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err(), HasText("ErrConfigReadFailed: Error default agent info not found"));

  // An empty default record is enough; it has to exist, not to hold values. That moves the failure
  // on to the global record, which is read last.
  ASSERT_EQ(SetDefaultAgtInfo(AgtSpecInfo{}), nullptr);
  ASSERT_EQ(Admin().Delete(Node("agtglobalinfo"), -1), nullptr);
  r = GetAgentConfig("fs1");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err(), HasText("ErrConfigReadFailed: Error global object not found"));
}

}  // namespace
}  // namespace qzk
