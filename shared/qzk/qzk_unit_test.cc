// Parts of the package that need no store.

#include <gtest/gtest.h>

#include <thread>

#include "shared/jsoncodec/jsoncodec.h"
#include "shared/qzk/agentconfig.h"
#include "shared/qzk/duvidedor.h"
#include "shared/qzk/internal/ops.h"
#include "shared/qzk/params.h"
#include "shared/qzk/qzk.h"

namespace qzk {

using internal::checkNodeName;

namespace {

TEST(ParamTable, LookupIgnoresCaseButNotBlanks) {
  struct Case {
    std::string name;
    // An empty table_name marks a name the table must refuse, and def is then not compared.
    std::optional<std::string> table_name;
    std::string def;
  };
  for (const Case& c : std::vector<Case>{{"loglevel", "loglevel", "error"},
                                         {"DB_CRED", "db_cred", ""},
                                         {"CbvPrefix", "cbvprefix", "_CBV"},
                                         {"throttleduration", "throttleduration", "60"},
                                         {"rsa", "rsa", ""},
                                         {"dburi ", std::nullopt, ""},
                                         {" dburi", std::nullopt, ""},
                                         {"", std::nullopt, ""},
                                         {"agentconfig", std::nullopt, ""}}) {
    SCOPED_TRACE(c.name);
    auto row = IsValidParamName(c.name);
    ASSERT_EQ(row.has_value(), c.table_name.has_value());
    if (!row) continue;
    EXPECT_EQ(row->name, *c.table_name);
    EXPECT_EQ(row->def, c.def);
  }
}

// The empty name passes: it reaches no node, and the store refuses it.
TEST(NodeName, RefusesWhatReachesAnotherNode) {
  for (std::string ok : {"", "a", "agent-1.example.com", "...", "a b", "fs01:8000"}) {
    EXPECT_EQ(checkNodeName("agent name", ok), nullptr) << ok;
  }
  // The explicit length keeps the NUL in the last name; built from the bare literal, the string
  // would end before it and be a plain x.
  for (std::string bad : {std::string("."), std::string(".."), std::string("/"), std::string("a/b"),
                          std::string("x\0", 2)}) {
    wyrerr::Err e = checkNodeName("gateway name", bad);
    ASSERT_NE(wyrerr::AsErrorT(e), nullptr) << bad;
    EXPECT_EQ(wyrerr::AsErrorT(e)->Code(), wyrerr::ErrInvalidInput);
    EXPECT_EQ(wyrerr::AsErrorT(e)->Message().rfind("Invalid gateway name", 0), 0u);
  }
}

TEST(LevelQueue, SendWaitsUntilTakenAndCloseReleasesBothSides) {
  LevelQueue q;
  std::atomic<bool> sent{false};
  // Three sends against two receives: the first two return true as they are taken, and the third
  // can end only through Close, which makes it return false.
  std::thread sender([&] {
    EXPECT_TRUE(q.Send("debug"));
    sent = true;
    EXPECT_TRUE(q.Send("debug"));
    EXPECT_FALSE(q.Send("never taken"));
  });
  // Gives the sender time to reach its first Send. If it is slower than that, sent is still false
  // and the check passes, so load cannot fail the test here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load()) << "nothing is held without a receiver";
  EXPECT_EQ(q.Receive(), "debug");
  EXPECT_EQ(q.Receive(), "debug");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  q.Close();
  // A third Send left blocked would hang the test here. The thread refers to q, so it must end
  // before q goes.
  sender.join();
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(RecordJson, WireForms) {
  AgtQorInfo q;
  q.Agi = {1, "g", "yes"};
  q.Asi.Fdn = "fs1";
  // The 70 characters end just after the version of Asi, which was never set and is written as 0;
  // the fdn set above is not compared.
  EXPECT_EQ(jsoncodec::Encode(q).substr(0, 70),
            R"({"Agi":{"version":1,"fdn":"g","useinsecure":"yes"},"Asi":{"version":0,)");
  AgentFdnInfo who;
  ASSERT_EQ(jsoncodec::Decode(R"({"FDN":"fs9"})", who), nullptr);
  EXPECT_EQ(who.AgtFdn, "fs9");

  DataserverInfo ds{"ds1:9000", "ok", "", std::nullopt};
  EXPECT_EQ(jsoncodec::Encode(ds),
            R"({"server_uri":"ds1:9000","health":"ok","gateway_uri":"","agents":null})");
  Duvidedorinfo all;
  // A vector that is present but empty is written as [], while an absent one is written as null,
  // as dataservers and agents show here.
  all.Datagateway = std::vector<DuvidedorgatewayInfo>{{"gw", std::vector<std::string>{}, {}, ""}};
  EXPECT_EQ(jsoncodec::Encode(all),
            R"({"dataserverinfo":null,"datagatewayinfo":[{"gateway_uri":"gw","dataservers":[],)"
            R"("agents":null,"health":""}],"qorserverinfo":""})");
}

}  // namespace
}  // namespace qzk
