// The datascale subtree against the local ZooKeeper over TLS.

#include "shared/qzk/duvidedor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "shared/qzk/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace qzk {
namespace {

using wyrtest::IsOk;

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using wyrtest::HasCauses;
using wyrtest::HasCode;
using wyrtest::HasMessage;

using test::StoreTest;

// The tests write through the public functions and look at the nodes through AdminGet and
// AdminPut, or the other way round. A mistake shared by a write and its matching read therefore
// still shows in the stored text. The first test expects empty lists, so the fixture has to start
// each test from a tree without earlier records.
class DuvidedorTest : public StoreTest {
 protected:
  // The path is built on each call, so it follows the root prefix in force at that moment. D("")
  // is the duvidedor node itself.
  std::string D(const std::string& rest) { return DuvidedorPath() + rest; }
  // A failed read is recorded as a test failure and then gives an empty list, so the caller's own
  // comparison still runs. An absent gateway also gives an empty list; use GetGatewayInfoByName
  // directly where the difference matters.
  std::vector<std::string> Gateway(const std::string& g) {
    auto r = GetGatewayInfoByName(g);
    EXPECT_THAT(r, IsOk());
    return r.ok() ? r->value : std::vector<std::string>{};
  }
};

TEST_F(DuvidedorTest, FirstUseCreatesTheContainers) {
  // No set-up call comes before this, so the listing itself has to create the containers checked
  // below.
  auto all = GetAllDataServerInfo();
  ASSERT_THAT(all, IsOk());
  EXPECT_TRUE(all->empty());
  for (std::string rest : {"", "/dataservers", "/datagateways", "/serverkey"}) {
    // The nodes must exist with empty text. An absent node reads as nullopt, which does not equal
    // "".
    EXPECT_EQ(AdminGet(D(rest)), "") << rest;
  }
  // Without the digest user the answer is kNoAuth, not kNoNode: the node is there but closed to
  // others.
  EXPECT_EQ(zkclient::CodeOf(Anonymous()->Get(D("/serverkey")).err()), zkclient::Code::kNoAuth);
  auto gws = GetAllGatewayInfo();
  ASSERT_TRUE(gws.ok());
  EXPECT_TRUE(gws->empty());
}

TEST_F(DuvidedorTest, ServerAddressNeedsTheSubtreeAndAJsonString) {
  // Unlike the data server listing, this read does not create the subtree. Before the set-up call
  // it fails, and the error carries no cause from the store.
  auto fresh = GetQorServerIp();
  ASSERT_FALSE(fresh.ok());
  EXPECT_THAT(fresh.err(), HasCode(wyrerr::ErrCreateFailed));
  EXPECT_THAT(fresh.err(), HasMessage("Error " + D("") + " node doesn't exists"));
  EXPECT_THAT(fresh.err(), HasCauses(IsEmpty()));

  ASSERT_EQ(qzkDuvidedorInitCheck(), nullptr);
  // With the subtree in place but no qorserver node, the result is an empty address and no error.
  EXPECT_EQ(GetQorServerIp().value(), "");
  // The quotes are part of the stored text: the node holds 10 characters, the result the 8 of the
  // address.
  AdminPut(D("/qorserver"), R"("10.1.2.3")");
  EXPECT_EQ(GetQorServerIp().value(), "10.1.2.3");
  // Without quotes the text is no JSON string, so decoding fails instead of handing back the raw
  // text.
  AdminPut(D("/qorserver"), "10.1.2.3");
  auto bad = GetQorServerIp();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.err(), HasMessage("Error while unmarshaling object qorserver"));
}

TEST_F(DuvidedorTest, ServerKeysAreReadByteForByte) {
  auto none = GetServerKeyConfig("srv-1");
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->found);
  // The lookup that found no key has still created the serverkey container.
  EXPECT_TRUE(AdminGet(D("/serverkey")).has_value());

  // The length is given because the first byte is zero; without it the string would end there and
  // be empty. The 9 bytes are four binary ones, a space, three letters and the newline.
  const std::string wrapped("\x00\x01\xff\x80 key\n", 9);
  AdminPut(D("/serverkey/srv-1"), wrapped);
  auto key = GetServerKeyConfig("srv-1");
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->found);
  EXPECT_EQ(key->value, wrapped);
}

TEST_F(DuvidedorTest, DataServersAreStoredWholeAndReplaced) {
  DataserverInfo a{"ds1:9000", "ok", "", std::vector<std::string>{"fs1"}};
  ASSERT_EQ(SetDuviDedorInfoByDataServer(a.ServerUri, a), nullptr);
  // This pins the stored form, including the order of the keys and the empty gateway_uri, which is
  // written out and not left out.
  EXPECT_EQ(AdminGet(D("/dataservers/ds1:9000")),
            R"({"server_uri":"ds1:9000","health":"ok","gateway_uri":"","agents":["fs1"]})");
  // The second record has no agent list. Reading it back equal to a2 shows that nothing of the
  // first record is merged in.
  DataserverInfo a2{"ds1:9000", "down", "", std::nullopt};
  ASSERT_EQ(SetDuviDedorInfoByDataServer(a.ServerUri, a2), nullptr);
  // An agent list that is present but empty differs from an absent one when records are compared,
  // so the listing below must keep the two apart.
  DataserverInfo b{"ds2:9000", "", "", std::vector<std::string>{}};
  ASSERT_EQ(SetDuviDedorInfoByDataServer(b.ServerUri, b), nullptr);

  auto one = GetDataServerInfoByName("ds1:9000");
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->found);
  EXPECT_EQ(one->value, a2);
  EXPECT_FALSE(GetDataServerInfoByName("ds9").value().found);

  auto all = GetAllDataServerInfo();
  ASSERT_THAT(all, IsOk());
  // The order of the children is the store's, so the result is sorted before it is compared.
  std::sort(all->begin(), all->end(),
            [](const auto& x, const auto& y) { return x.ServerUri < y.ServerUri; });
  EXPECT_EQ(*all, (std::vector<DataserverInfo>{a2, b}));

  // One record that cannot be decoded fails the whole listing, and the message names the child.
  // The two good records are not returned.
  AdminPut(D("/dataservers/broken"), "[");
  auto bad = GetAllDataServerInfo();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.err(), HasMessage("Error while getting dataserver info for broken"));
}

TEST_F(DuvidedorTest, GatewayListsGrowByAppending) {
  // The record always names "gw" as its gateway while the steps write to gw1, gw2 and gw3. The
  // node is thus chosen by the function's argument, not by the record's field.
  auto with = [](std::string uri) { return DataserverInfo{std::move(uri), "ok", "gw", {}}; };
  struct Step {
    std::string gateway;
    std::string uri;
    std::vector<std::string> want;
  };
  // The steps run in order on the same tree, and each expected list builds on the steps before it.
  // The first step for a gateway creates it; later ones append.
  const std::vector<Step> steps = {
      {"gw1", " ds1  ds2\tds3\n", {"ds1", "ds2", "ds3"}},       // new: split at white space
      {"gw1", "ds4 ds5", {"ds1", "ds2", "ds3", "ds4 ds5"}},     // existing: one entry
      {"gw1", "ds1", {"ds1", "ds2", "ds3", "ds4 ds5", "ds1"}},  // duplicates kept
      {"gw1", " \t", {"ds1", "ds2", "ds3", "ds4 ds5", "ds1"}},  // existing: a blank adds nothing
      {"gw1", "", {"ds1", "ds2", "ds3", "ds4 ds5", "ds1"}},    {"gw2", "", {}}, {"gw3", "   ", {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.gateway + " <- '" + s.uri + "'");
    ASSERT_EQ(SetDuviDedorInfoByGateway(s.gateway, with(s.uri)), nullptr);
    EXPECT_EQ(Gateway(s.gateway), s.want);
  }
  // A blank URI still creates the gateway, and its node holds an empty JSON list rather than empty
  // text.
  EXPECT_EQ(AdminGet(D("/datagateways/gw2")), "[]");

  // The call succeeds without doing anything, so the count below stays at gw1, gw2 and gw3.
  ASSERT_EQ(SetDuviDedorInfoByGateway("", with("ds9")), nullptr);
  auto kids = Admin().Children(D("/datagateways"));
  ASSERT_TRUE(kids.ok());
  EXPECT_EQ(kids->size(), 3u) << "an empty gateway writes nothing";

  auto all = GetAllGatewayInfo();
  ASSERT_THAT(all, IsOk());
  std::sort(all->begin(), all->end(),
            [](const auto& x, const auto& y) { return x.GatewayUri < y.GatewayUri; });
  ASSERT_EQ(all->size(), 3u);
  // steps[2] holds the final list of gw1, because the two blank steps after it add nothing. The
  // node stores only the list, so Agents stays unset and Health empty.
  EXPECT_EQ((*all)[0], (DuvidedorgatewayInfo{"gw1", steps[2].want, std::nullopt, ""}));
  EXPECT_EQ((*all)[1], (DuvidedorgatewayInfo{"gw2", std::vector<std::string>{}, std::nullopt, ""}));

  // The text is valid JSON but no list. An append reports that and does not start a new list over
  // it.
  AdminPut(D("/datagateways/gwbad"), R"({"not":"a list"})");
  wyrerr::Err e = SetDuviDedorInfoByGateway("gwbad", with("x"));
  ASSERT_THAT(e, HasCode(wyrerr::ErrConfigReadFailed));
  EXPECT_THAT(e, HasMessage("Error while unmarshaling object gwbad"));
  auto bad = GetAllGatewayInfo();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.err(), HasMessage("Error while getting gateway info for gwbad"));
}

TEST_F(DuvidedorTest, AnAppendThatLosesTheRaceIsRetried) {
  DataserverInfo mine{"mine", "", "gw", {}};
  ASSERT_EQ(SetDuviDedorInfoByGateway("gw", DataserverInfo{"first", "", "gw", {}}), nullptr);
  // Between this append's read and its write another writer adds an entry;
  // and for a gateway that does not exist yet, another writer creates it.
  int interfered = 0;
  SetStepHookForTest([&](std::string_view step, const std::string& path) {
    // Only the first read of an append is disturbed: the counter is 0 then and above 0 on the
    // retry, which can therefore succeed.
    if (step != "gateway-read" || interfered++ > 0) return;
    if (path == D("/datagateways/gw")) {
      // Version -1 matches any version, so this write lands and makes the list the append has just
      // read out of date.
      ASSERT_TRUE(Admin().Set(path, R"(["first","theirs"])", -1).ok());
    } else {
      AdminPut(path, R"(["theirs"])");
    }
  });
  ASSERT_EQ(SetDuviDedorInfoByGateway("gw", mine), nullptr);
  // "theirs" stands before "mine", so the retry read the list again and did not write the old one
  // with its entry added.
  EXPECT_EQ(Gateway("gw"), (std::vector<std::string>{"first", "theirs", "mine"}));
  // The counter is above 0 after the first append; without the reset the hook would not disturb
  // the second one.
  interfered = 0;
  ASSERT_EQ(SetDuviDedorInfoByGateway("fresh", mine), nullptr);
  EXPECT_EQ(Gateway("fresh"), (std::vector<std::string>{"theirs", "mine"}));
}

TEST_F(DuvidedorTest, ConcurrentAppendsAllLand) {
  // The containers exist before the threads start, so the threads compete for the gateway node
  // alone.
  ASSERT_EQ(qzkDuvidedorInitCheck(), nullptr);
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  // Each append has a slot of its own, for example thread 2's append 3 uses slot 23. The vector is
  // not resized while the threads run, so no lock is needed.
  std::vector<wyrerr::Err> errs(kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string uri = "t" + std::to_string(t) + "-" + std::to_string(i);
        errs[t * kEach + i] = SetDuviDedorInfoByGateway("gw", DataserverInfo{uri, "", "gw", {}});
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_THAT(e, IsOk());
  std::vector<std::string> got = Gateway("gw");
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i)
      want.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
  }
  std::sort(want.begin(), want.end());
  // Comparing the full sorted lists of 40 entries catches an entry written twice as well as one
  // that was lost.
  EXPECT_EQ(got, want);
}

TEST_F(DuvidedorTest, EntriesGoneSinceTheListingAreSkipped) {
  for (std::string k : {"ds1", "ds2"}) {
    ASSERT_EQ(SetDuviDedorInfoByDataServer(k, DataserverInfo{k, "", "", {}}), nullptr);
  }
  for (std::string g : {"gw1", "gw2"}) {
    ASSERT_EQ(SetDuviDedorInfoByGateway(g, DataserverInfo{"ds", "", g, {}}), nullptr);
  }
  // The hook runs after the listing and before the children are read, so each listing still holds
  // the name of a node that is already deleted.
  SetStepHookForTest([this](std::string_view step, const std::string& path) {
    if (step != "listed") return;
    if (path == D("/dataservers")) (void)Admin().Delete(path + "/ds2", -1);
    if (path == D("/datagateways")) (void)Admin().Delete(path + "/gw1", -1);
  });
  auto servers = GetAllDataServerInfo();
  ASSERT_THAT(servers, IsOk());
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ(servers->at(0).ServerUri, "ds1");
  auto gateways = GetAllGatewayInfo();
  ASSERT_THAT(gateways, IsOk());
  ASSERT_EQ(gateways->size(), 1u);
  EXPECT_EQ(gateways->at(0).GatewayUri, "gw2");
}

// A name that would reach another node is refused as input; an empty one
// names no node, and the store's refusal of the path is the operation's own
// failure.
TEST_F(DuvidedorTest, NamesThatReachNoNodeOfTheirOwn) {
  ASSERT_EQ(qzkDuvidedorInitCheck(), nullptr);
  DataserverInfo rec{"x", "", "", {}};
  struct Case {
    std::string what;
    wyrerr::Err err;
    wyrerr::ErrorCodeT code;
    std::string message;
  };
  // The calls run while this vector is built; the loop below only looks at the errors they left.
  const std::vector<Case> cases = {
      {"data server key with /", SetDuviDedorInfoByDataServer("a/b", rec), wyrerr::ErrInvalidInput,
       "Invalid data server key"},
      {"data server key ..", SetDuviDedorInfoByDataServer("..", rec), wyrerr::ErrInvalidInput,
       "Invalid data server key"},
      {"gateway with /", SetDuviDedorInfoByGateway("../serverkey", rec), wyrerr::ErrInvalidInput,
       "Invalid gateway name"},
      {"gateway .", SetDuviDedorInfoByGateway(".", rec), wyrerr::ErrInvalidInput,
       "Invalid gateway name"},
      {"read gateway", GetGatewayInfoByName("a/b").err(), wyrerr::ErrInvalidInput,
       "Invalid gateway name"},
      {"read data server", GetDataServerInfoByName(std::string("a\0b", 3)).err(),
       wyrerr::ErrInvalidInput, "Invalid data server key"},
      {"server id with /", GetServerKeyConfig("../qorserver").err(), wyrerr::ErrInvalidInput,
       "Invalid server id"},
      {"empty data server key", SetDuviDedorInfoByDataServer("", rec), wyrerr::ErrConfigWriteFailed,
       "Error while checking object "},
      {"read empty data server key", GetDataServerInfoByName("").err(), wyrerr::ErrConfigReadFailed,
       "configuration not found"},
      {"read empty gateway", GetGatewayInfoByName("").err(), wyrerr::ErrConfigReadFailed,
       "configuration not found"},
      {"empty server id", GetServerKeyConfig("").err(), wyrerr::ErrConfigWriteFailed,
       "Error while checking object "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_THAT(c.err, HasCode(c.code));
    EXPECT_THAT(c.err, HasMessage(HasSubstr(c.message)));
  }
  // None of the refused or failed writes has left a node among the data servers.
  auto kids = Admin().Children(D("/dataservers"));
  ASSERT_TRUE(kids.ok());
  EXPECT_TRUE(kids->empty());
}

}  // namespace
}  // namespace qzk
