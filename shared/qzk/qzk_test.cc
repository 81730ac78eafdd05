// The store connection, the node tree, the generic operations, the watched
// log level and the named parameters, against the local ZooKeeper over TLS.

#include "shared/qzk/qzk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "shared/qlog/qlog.h"
#include "shared/qzk/internal/ops.h"
#include "shared/qzk/params.h"
#include "shared/qzk/testing.h"
#include "testing/wyrtest/wyrtest.h"

namespace qzk {

using internal::initTLS;
using internal::qzkDeleteConfig;
using internal::qzkGetConfig;
using internal::qzkSetConfig;

namespace {

using ::testing::Not;
using wyrtest::HasText;
using wyrtest::IsOk;

using namespace std::chrono_literals;
using test::StoreTest;
namespace fs = std::filesystem;

// A receive that gives up, so that a watch that ended shows as silence.
std::optional<std::string> ReceiveWithin(const std::shared_ptr<LevelQueue>& q,
                                         std::chrono::milliseconds bound) {
  // Receive has no time limit of its own, so it runs on another thread and the limit is put on the
  // wait for its result.
  auto f = std::async(std::launch::async, [q] { return q->Receive(); });
  if (f.wait_for(bound) != std::future_status::ready) {
    // Closing has to come before the return: the destructor of a future from std::async waits for
    // its task, which would otherwise sit in Receive. Since the queue is unusable afterwards, a
    // test can check for silence only as its last use of the queue.
    q->Close();  // releases the receiver; the queue is done with anyway
    return std::nullopt;
  }
  return f.get();
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = 10s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more check after the deadline, so that a condition met during the last sleep still counts.
  return pred();
}

using OpenTest = StoreTest;

TEST_F(OpenTest, CreatesTheBaseNodesOnlyTheServiceUserCanUse) {
  ASSERT_EQ(InitQZK(), nullptr);
  struct Node {
    std::string path;
    std::string data;
  };
  // Of the base nodes only loglevel starts with text; the others are created empty.
  for (const Node& n : std::vector<Node>{{"/quellmarsh", ""},
                                         {"/quellmarsh/qor", ""},
                                         {"/quellmarsh/qor/config", ""},
                                         {"/quellmarsh/qor/config/loglevel", "error"},
                                         {"/quellmarsh/qor/config/recovery", ""},
                                         {"/quellmarsh/qor/config/mediavolume", ""},
                                         {"/quellmarsh/qor/config/mediavolume/mediavolpath", ""},
                                         {"/quellmarsh/qor/config/mediavolume/servername", ""}}) {
    SCOPED_TRACE(n.path);
    EXPECT_EQ(AdminGet(P(n.path)), n.data);
    auto anon = Anonymous();
    auto r = anon->Get(P(n.path));
    ASSERT_FALSE(r.ok());
    // kNoAuth, rather than kNoNode, shows that the node exists and that its access list shuts out
    // a client without the digest user.
    EXPECT_EQ(zkclient::CodeOf(r.err()), zkclient::Code::kNoAuth);
  }
  // A second opening is a no-op.
  EXPECT_EQ(InitQZK(), nullptr);
  // A pause follows a failed attempt only, so none means that the opening worked at the first try.
  EXPECT_TRUE(Pauses().empty());
}

TEST_F(OpenTest, KeepsALogLevelAlreadyStored) {
  // The node is written before the first opening, which must then find it and leave out its
  // default "error".
  AdminPut(Cfg("/loglevel"), "debug");
  ASSERT_EQ(InitQZK(), nullptr);
  EXPECT_EQ(AdminGet(Cfg("/loglevel")), "debug");
}

TEST_F(OpenTest, MissingSettingsFailWithoutAttemptsAndTheNextCallTriesAgain) {
  ::unsetenv("ZK_URI");
  // An unset and an empty ZK_URI give the same error.
  EXPECT_THAT(InitQZK(), HasText("ErrConfigReadFailed: Invalid ZK details"));
  ::setenv("ZK_URI", "", 1);
  EXPECT_THAT(InitQZK(), HasText("ErrConfigReadFailed: Invalid ZK details"));
  ::setenv("ZK_URI", servers_.c_str(), 1);
  ::unsetenv("ZK_DIGEST_PASSWORD");
  wyrerr::Err e = InitQZK();
  ASSERT_NE(wyrerr::AsErrorT(e), nullptr);
  EXPECT_EQ(wyrerr::AsErrorT(e)->Code(), wyrerr::ErrConfigReadFailed);
  // Both settings are checked before any attempt to connect, so not a single pause was asked for.
  EXPECT_TRUE(Pauses().empty());

  ::setenv("ZK_DIGEST_PASSWORD", env_->password.c_str(), 1);
  // The earlier failures are not remembered: with the settings complete, the next call opens the
  // store.
  EXPECT_EQ(InitQZK(), nullptr);
}

TEST_F(OpenTest, UnreachableStoreThreeAttemptsAPauseAfterEachThenTheClientError) {
  // Nothing is expected to listen on a port just found free, so each attempt fails.
  std::string dead = "127.0.0.1:" + std::to_string(testenv::FreePort());
  ::setenv("ZK_URI", dead.c_str(), 1);
  wyrerr::Err e = InitQZK();
  ASSERT_NE(e, nullptr);
  // AsErrorT gives null for an error without one of the service's codes. This tells a store
  // failure from the settings errors of the test above.
  EXPECT_EQ(wyrerr::AsErrorT(e), nullptr)
      << "the client's error is passed on: " << ::testing::PrintToString(e);
  // Three pauses for three attempts: there is one after the last attempt too.
  EXPECT_EQ(Pauses(), std::vector<std::chrono::milliseconds>(3, 3000ms));

  // No connection was kept: every operation opens again.
  auto level = GetLogLevelW();
  EXPECT_FALSE(level.ok());
  // The 3 pauses of the first opening and 3 of this one. A remembered failure would have left the
  // count at 3.
  EXPECT_EQ(Pauses().size(), 6u);
  ::setenv("ZK_URI", servers_.c_str(), 1);
  EXPECT_EQ(InitQZK(), nullptr);
}

TEST_F(OpenTest, CertificateFilesResolvedOneByOne) {
  // Which of the three files sit in the working directory and which only in
  // the fall-back directory; a file in neither place fails every dial.
  struct Case {
    std::string name;
    // In the two failing cases the other files are present in both directories, so only the
    // missing file can be the cause.
    bool ca_work, ca_fallback, cert_work, cert_fallback, key_work, key_fallback;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"all in the working directory", true, false, true, false, true, false, true},
      {"all in the fall-back", false, true, false, true, false, true, true},
      {"trust store only in the fall-back", false, true, true, false, true, false, true},
      {"key only in the fall-back", true, false, true, false, false, true, true},
      {"trust store nowhere", false, false, true, true, true, true, false},
      {"key nowhere", true, true, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset the connection of the case before would still be open and InitQZK would
    // succeed without looking at the files. The reset also clears the prefix and the hooks, so
    // they are set again here.
    ResetForTest();
    SetRootPrefix(prefix_);
    // With the real pause each failing case would take at least 9 seconds.
    SetPauseForTest([](std::chrono::milliseconds) {});
    // Both directories are new for each case, so no file of an earlier case can be picked up.
    testenv::TempDir work, fallback;
    auto place = [](const fs::path& root, const std::string& rel, const std::string& from) {
      fs::create_directories((root / rel).parent_path());
      fs::copy_file(from, root / rel);
    };
    if (c.ca_work) place(work.path(), "certs/rootCAs/SSCert.pem", env_->ca);
    if (c.ca_fallback) place(fallback.path(), "certs/rootCAs/SSCert.pem", env_->ca);
    if (c.cert_work) place(work.path(), "certs/servercert.pem", env_->cert);
    if (c.cert_fallback) place(fallback.path(), "certs/servercert.pem", env_->cert);
    if (c.key_work) place(work.path(), "certs/serverkey.pem", env_->key);
    if (c.key_fallback) place(fallback.path(), "certs/serverkey.pem", env_->key);
    SetCertDirsForTest(work.path().string(), fallback.path().string());
    EXPECT_EQ(InitQZK() == nullptr, c.opens);
  }
}

TEST_F(OpenTest, TrustStoreWithoutCertificatesRefusesTheServer) {
  std::ofstream(dir_->path() / "certs/rootCAs/SSCert.pem", std::ios::trunc) << "no PEM here\n";
  // The settings are built even though the file holds no certificate. The opening fails later,
  // since nothing in the empty pool vouches for the server.
  EXPECT_TRUE(initTLS().ok()) << "an empty pool is no error of its own";
  EXPECT_NE(InitQZK(), nullptr);
}

using NodeOpsTest = StoreTest;

TEST_F(NodeOpsTest, GetSetDeleteAndList) {
  auto missing = qzkGetConfig("a1");
  // A missing node is a normal answer of a read: no error, and found is false.
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->found);
  EXPECT_TRUE(AdminGet(AgentConfigPath()).has_value()) << "created by the sanity check";
  // Deleting a node that does not exist succeeds.
  EXPECT_EQ(qzkDeleteConfig("a1"), nullptr);

  // The first write creates the node and the second replaces its text.
  ASSERT_EQ(qzkSetConfig("a1", "one"), nullptr);
  ASSERT_EQ(qzkSetConfig("a1", "two"), nullptr);
  EXPECT_EQ(qzkGetConfig("a1")->value, "two");
  auto anon = Anonymous();
  EXPECT_EQ(zkclient::CodeOf(anon->Get(AgentConfigPath() + "/a1").err()), zkclient::Code::kNoAuth);

  // A node with empty text is still a node and must appear in the listing.
  ASSERT_EQ(qzkSetConfig("a2", ""), nullptr);
  auto kids = TListChildrens(AgentConfigPath());
  ASSERT_TRUE(kids.ok());
  std::sort(kids->begin(), kids->end());
  EXPECT_EQ(*kids, (std::vector<std::string>{"a1", "a2"}));

  ASSERT_EQ(qzkDeleteConfig("a1"), nullptr);
  EXPECT_FALSE(AdminGet(AgentConfigPath() + "/a1").has_value());

  auto none = TListChildrens(Cfg("/no/such/node"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(NodeOpsTest, ListingOpensTheStoreAndMakesTheAgentNode) {
  auto kids = TListChildrens(Cfg(""));
  ASSERT_THAT(kids, IsOk());
  std::sort(kids->begin(), kids->end());
  // agentconfig is in the list although nothing here asked for it: the call makes sure of that
  // node before it lists the children.
  EXPECT_EQ(*kids,
            (std::vector<std::string>{"agentconfig", "loglevel", "mediavolume", "recovery"}));
}

TEST_F(NodeOpsTest, AChangeBetweenCheckAndWriteFailsTheWrite) {
  ASSERT_EQ(qzkSetConfig("a1", "one"), nullptr);
  SetStepHookForTest([this](std::string_view step, const std::string& path) {
    if (step == "checked") {
      // The hook runs between the check that gives the version and the write that uses it. Version
      // -1 lets this write through and moves the node to a newer version.
      ASSERT_TRUE(Admin().Set(path, "theirs", -1).ok());
    }
  });
  wyrerr::Err e = qzkSetConfig("a1", "mine");
  ASSERT_NE(wyrerr::AsErrorT(e), nullptr);
  EXPECT_EQ(wyrerr::AsErrorT(e)->Code(), wyrerr::ErrConfigWriteFailed);
  EXPECT_EQ(wyrerr::AsErrorT(e)->Message(), "Error while writing object a1");
  // The coded error keeps the store's own error as its first cause, so a lost race can be told
  // from other failures.
  EXPECT_EQ(zkclient::CodeOf(wyrerr::AsErrorT(e)->OrigErrs().at(0)), zkclient::Code::kBadVersion);
  EXPECT_EQ(AdminGet(AgentConfigPath() + "/a1"), "theirs");

  // The hook is still set and writes "theirs" again. The same text also raises the version, so the
  // deletion fails as the write did.
  e = qzkDeleteConfig("a1");
  ASSERT_NE(wyrerr::AsErrorT(e), nullptr);
  EXPECT_EQ(wyrerr::AsErrorT(e)->Message(), "Error while deleting/updating object a1");
  EXPECT_TRUE(AdminGet(AgentConfigPath() + "/a1").has_value());
}

TEST_F(NodeOpsTest, UnsafeNamesNeverReachAPath) {
  // The last name needs its length of 3, or it would end at the zero byte and be the harmless "a".
  for (std::string name : {std::string("."), std::string(".."), std::string("a/b"),
                           std::string("../loglevel"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    for (wyrerr::Err e :
         {qzkGetConfig(name).err(), qzkSetConfig(name, "x"), qzkDeleteConfig(name)}) {
      ASSERT_NE(wyrerr::AsErrorT(e), nullptr);
      EXPECT_EQ(wyrerr::AsErrorT(e)->Code(), wyrerr::ErrInvalidInput);
      EXPECT_NE(wyrerr::AsErrorT(e)->Message().find("agent name"), std::string::npos);
    }
  }
  // The loglevel node is created by every opening, so its absence shows that the names were
  // refused before the store was opened. It also shows that "../loglevel" wrote nothing.
  EXPECT_EQ(AdminGet(Cfg("/loglevel")), std::nullopt) << "nothing was even opened";
}

// An empty name names no node: the store refuses the path at the check.
TEST_F(NodeOpsTest, AnEmptyNameFailsAtTheCheck) {
  // The three calls fail at the same check with the same message, but a read carries the read code
  // and the two changes carry the write code.
  struct Case {
    std::string what;
    wyrerr::Err err;
    wyrerr::ErrorCodeT code;
  } cases[] = {
      {"get", qzkGetConfig("").err(), wyrerr::ErrConfigReadFailed},
      {"set", qzkSetConfig("", "x"), wyrerr::ErrConfigWriteFailed},
      {"delete", qzkDeleteConfig(""), wyrerr::ErrConfigWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(wyrerr::AsErrorT(c.err), nullptr);
    EXPECT_EQ(wyrerr::AsErrorT(c.err)->Code(), c.code);
    EXPECT_EQ(wyrerr::AsErrorT(c.err)->Message(), "Error while checking object ");
    // With an empty name the path ends in a slash, which ZooKeeper does not accept as a path.
    EXPECT_EQ(zkclient::CodeOf(wyrerr::AsErrorT(c.err)->OrigErrs().at(0)),
              zkclient::Code::kBadArguments);
  }
  auto kids = Admin().Children(AgentConfigPath());
  ASSERT_TRUE(kids.ok());
  EXPECT_TRUE(kids->empty());
}

using LogLevelTest = StoreTest;

TEST_F(LogLevelTest, EveryWriteIsDeliveredAndADeletionEndsTheWatch) {
  auto w = GetLogLevelW();
  ASSERT_THAT(w, IsOk());
  EXPECT_EQ(w->level, "error");

  // Each text is received before the next is written. A ZooKeeper watch fires once and has to be
  // set again, so writes in quick succession could be seen as one. The repeated "debug" shows that
  // texts are not compared with the one before.
  for (std::string text : {"debug", "debug", "WARN"}) {
    ASSERT_TRUE(Admin().Set(Cfg("/loglevel"), text, -1).ok());
    EXPECT_EQ(ReceiveWithin(w->queue, 10s), text);
  }
  EXPECT_EQ(ActiveLevelWatchesForTest(), 1);
  ASSERT_EQ(Admin().Delete(Cfg("/loglevel"), -1), nullptr);
  // The node may come back only after the watch has ended; otherwise the task's re-read could find
  // the new node and carry on.
  ASSERT_TRUE(Eventually([] { return ActiveLevelWatchesForTest() == 0; }));
  AdminPut(Cfg("/loglevel"), "info");
  ASSERT_TRUE(Admin().Set(Cfg("/loglevel"), "trace", -1).ok());
  // Neither the new node nor the change to it is delivered. ReceiveWithin closes the queue here,
  // so this check has to come last.
  EXPECT_EQ(ReceiveWithin(w->queue, 1500ms), std::nullopt);
}

TEST_F(LogLevelTest, UnreachableStoreGivesTheErrorAndNoQueue) {
  ::setenv("ZK_URI", ("127.0.0.1:" + std::to_string(testenv::FreePort())).c_str(), 1);
  auto w = GetLogLevelW();
  EXPECT_FALSE(w.ok());
}

// The logger's set-up reads the node through the store and its level then
// follows the node while the process runs.
class LoggerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip in the base SetUp returns from that function only, so this one has to stop by itself
    // before it touches the logger.
    if (IsSkipped()) return;
    // No level is given, so that the one the tests see comes from the node. The source is
    // installed after the capture and before any log call.
    log_.emplace(wyrtest::LogCapture::Options{.level = std::nullopt});
    InstallLogLevelSource();
  }
  void TearDown() override {
    StoreTest::TearDown();  // ends the applier before the logger is reset
    log_.reset();
  }
  std::vector<std::string> Lines() { return log_->Lines(); }
  // Optional, so that the capture begins after the base set-up and ends after the base tear-down.
  std::optional<wyrtest::LogCapture> log_;
};

TEST_F(LoggerTest, LevelFollowsTheNode) {
  // The first log call runs the set-up, which reads the node's default "error".
  qlog::Error("first");
  ASSERT_TRUE(qlog::IsReady());
  EXPECT_EQ(qlog::GetLevel(), qlog::Level::kError);
  qlog::Debug("hidden");
  // Only "first" was written; the debug line is below the level in force.
  EXPECT_EQ(Lines().size(), 1u);

  ASSERT_EQ(SetConfigParam("loglevel", "debug"), nullptr);
  // Another task applies the new level some time after the write has returned, so the test polls
  // for it.
  EXPECT_TRUE(Eventually([] { return qlog::GetLevel() == qlog::Level::kDebug; }));
  qlog::Debug("shown");
  EXPECT_EQ(Lines().size(), 2u);

  // The same text again is applied again: a level changed in between by
  // hand goes back to the node's.
  qlog::SetLevel(qlog::Level::kInfo);
  ASSERT_EQ(SetConfigParam("loglevel", "debug"), nullptr);
  EXPECT_TRUE(Eventually([] { return qlog::GetLevel() == qlog::Level::kDebug; }));

  ASSERT_EQ(SetConfigParam("loglevel", "verbose"), nullptr);
  // "verbose" is no level the logger knows, and it falls back to error.
  EXPECT_TRUE(Eventually([] { return qlog::GetLevel() == qlog::Level::kError; }));

  // Once the node is gone the level in force stays.
  ASSERT_EQ(Admin().Delete(Cfg("/loglevel"), -1), nullptr);
  // Recreating the node before the watch has ended could let the task pick up the new text.
  ASSERT_TRUE(Eventually([] { return ActiveLevelWatchesForTest() == 0; }));
  AdminPut(Cfg("/loglevel"), "trace");
  // That nothing happens can only be shown by waiting; a watch still alive would apply "trace"
  // within this second.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(qlog::GetLevel(), qlog::Level::kError);
}

TEST_F(LoggerTest, SetUpNeverMakesALogCallWaitNorRunsItselfAgain) {
  ::setenv("ZK_URI", ("127.0.0.1:" + std::to_string(testenv::FreePort())).c_str(), 1);
  // in_pause reports that the first thread is inside the set-up, and release keeps it there until
  // the main thread has made its own log call.
  std::latch in_pause(1), release(1);
  std::atomic<int> pauses{0};
  SetPauseForTest([&](std::chrono::milliseconds) {
    qlog::Debug("from inside the set-up");  // must not start a second set-up
    // Only the first pause blocks. The two later ones return at once, so that the set-up can run
    // to its failure.
    if (pauses++ == 0) {
      in_pause.count_down();
      release.wait();
    }
  });
  std::thread first([] { qlog::Error("first call"); });
  in_pause.wait();
  auto start = std::chrono::steady_clock::now();
  // The set-up is released only after this call, so a call that waited for it would never return.
  qlog::Error("meanwhile");  // does not wait for the set-up in the other thread
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release.count_down();
  first.join();
  // Exactly one set-up ran, with its three attempts. A second one started by the call inside the
  // pause or by the other thread would have added pauses.
  EXPECT_EQ(pauses.load(), 3);
  EXPECT_FALSE(qlog::IsReady());
  // A failed set-up leaves the logger not ready and at debug level, so messages are not held back
  // meanwhile.
  EXPECT_EQ(qlog::GetLevel(), qlog::Level::kDebug);

  // Once the store answers, the next call completes the set-up.
  ::setenv("ZK_URI", servers_.c_str(), 1);
  qlog::Error("again");
  EXPECT_TRUE(qlog::IsReady());
  EXPECT_EQ(qlog::GetLevel(), qlog::Level::kError);
}

using ParamTest = StoreTest;

TEST_F(ParamTest, FirstUseCreatesTheNodeWithItsDefault) {
  struct Case {
    std::string asked;
    std::string node;
    std::string value;
  };
  // The asked names mix upper and lower case, while the node's name is always the lower-case one
  // of the table.
  for (const Case& c : std::vector<Case>{{"cbvprefix", "cbvprefix", "_CBV"},
                                         {"DB_CRED", "db_cred", ""},
                                         {"dburi", "dburi", ""},
                                         {"KafkaSecureMode", "kafkasecuremode", "yes"},
                                         {"loglevel", "loglevel", "error"}}) {
    SCOPED_TRACE(c.asked);
    auto v = GetConfigParam(c.asked);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(AdminGet(Cfg("/" + c.node)), c.value);
  }
  // Later reads see what anyone else wrote.
  ASSERT_TRUE(Admin().Set(Cfg("/cbvprefix"), "_X", -1).ok());
  // The value comes from the store on each read, so the administrator's change shows at once.
  EXPECT_EQ(GetConfigParam("CBVPREFIX").value(), "_X");
}

TEST_F(ParamTest, WritesAndRefusals) {
  ASSERT_EQ(SetConfigParam("kafkasecuremode", "no"), nullptr);
  EXPECT_EQ(AdminGet(Cfg("/kafkasecuremode")), "no");
  ASSERT_EQ(SetConfigParam("Db_Cred", "sealed"), nullptr);
  EXPECT_EQ(GetConfigParam("db_cred").value(), "sealed");

  // A trailing blank is not trimmed, and a path step is just an unknown name. "agentconfig" is
  // refused although a node of that name can exist: the table decides, not the store.
  for (std::string bad : {"dburi ", "", "nosuch", "../loglevel", "agentconfig"}) {
    SCOPED_TRACE(bad);
    auto r = GetConfigParam(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.err(), HasText("Invalid config parameter"));
    EXPECT_EQ(wyrerr::AsErrorT(r.err()), nullptr) << "a plain error";
    EXPECT_THAT(SetConfigParam(bad, "x"), HasText("Invalid config parameter"));
  }

  // A change between the version check and the write is not overwritten.
  SetStepHookForTest([this](std::string_view step, const std::string& path) {
    if (step == "checked") {
      ASSERT_TRUE(Admin().Set(path, "theirs", -1).ok());
    }
  });
  // The same call first creates dburi with its empty default, so the check finds a node and the
  // hook gets its turn.
  wyrerr::Err e = SetConfigParam("dburi", "mine");
  // Here the store's error comes back as it is, without the coded error that the agent
  // configuration writes put around it.
  EXPECT_EQ(zkclient::CodeOf(e), zkclient::Code::kBadVersion);
  EXPECT_EQ(AdminGet(Cfg("/dburi")), "theirs");
}

TEST_F(ParamTest, UnreachableStoreIsReportedBeforeTheNameIsLookedUp) {
  ::setenv("ZK_URI", ("127.0.0.1:" + std::to_string(testenv::FreePort())).c_str(), 1);
  auto r = GetConfigParam("nosuch");
  ASSERT_FALSE(r.ok());
  // The call fails either way; only the text shows that the opening failed before the table was
  // asked.
  EXPECT_THAT(r, Not(HasText("Invalid config parameter")));
}

TEST_F(ParamTest, AllConfigAndMediaVolume) {
  auto fresh = GetAllConfig();
  ASSERT_THAT(fresh, IsOk());
  // agentconfig is absent because this call creates nothing beyond the opening's own nodes. The
  // two nodes below mediavolume are not direct children and do not appear.
  EXPECT_EQ(*fresh, (std::map<std::string, std::string>{
                        {"loglevel", "error"}, {"mediavolume", ""}, {"recovery", ""}}));
  auto mv = GetMediaVolume();
  ASSERT_TRUE(mv.ok());
  EXPECT_EQ(mv->path, "");
  EXPECT_EQ(mv->server_name, "");

  ASSERT_EQ(SetConfigParam("dbsecure", "yes"), nullptr);
  ASSERT_TRUE(Admin().Set(Cfg("/mediavolume/mediavolpath"), "/vol/m1", -1).ok());
  ASSERT_TRUE(Admin().Set(Cfg("/mediavolume/servername"), "fs7", -1).ok());
  auto all = GetAllConfig();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->at("dbsecure"), "yes");
  // The three base children and dbsecure, which the write above has created.
  EXPECT_EQ(all->size(), 4u) << "parameters nobody used have no node";
  mv = GetMediaVolume();
  EXPECT_EQ(mv->path, "/vol/m1");
  EXPECT_EQ(mv->server_name, "fs7");
}

}  // namespace
}  // namespace qzk
