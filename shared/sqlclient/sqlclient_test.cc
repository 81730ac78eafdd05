// Against the local MariaDB of scripts/testenv, plain and over verified TLS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "shared/sqlclient/connstr.h"
#include "shared/sqlclient/sqlclient.h"

namespace sqlclient {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> ReadEnvFile() {
  std::map<std::string, std::string> out;
  std::string path;
  if (const char* d = std::getenv("WYR_TESTENV_DIR")) {
    path = std::string(d) + "/env";
  } else {
    path = std::string(WYR_SOURCE_DIR) + "/.testenv/env";
  }
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

const std::map<std::string, std::string>& Env() {
  static const auto env = ReadEnvFile();
  return env;
}

std::string Get(const char* k) {
  auto it = Env().find(k);
  return it == Env().end() ? "" : it->second;
}

constexpr char kDatabase[] = "sqlclient_test";

ConnString Base(bool tls, const std::string& user, const std::string& pass,
                const std::string& port = Get("WYR_MARIADB_PORT")) {
  ConnString cs;
  cs.Set("DRIVER", kMariaDBDriver)
      .Set("SERVER", Get("WYR_MARIADB_HOST"))
      .Set("PORT", port)
      .Set("UID", user)
      .Set("PWD", pass)
      .Set("CHARSET", "utf8mb4");
  if (tls) {
    cs.Set("SSLCA", Get("WYR_TLS_CA"))
        .Set("SSLCERT", Get("WYR_TLS_CLIENT_CERT"))
        .Set("SSLKEY", Get("WYR_TLS_CLIENT_KEY"))
        .Set("SSLVERIFY", "1");
  }
  return cs;
}

std::string ConnStr(bool tls, bool with_db = true,
                    const std::string& port = Get("WYR_MARIADB_PORT")) {
  ConnString cs = tls ? Base(true, Get("WYR_MARIADB_X509_USER"), Get("WYR_MARIADB_X509_PASS"), port)
                      : Base(false, Get("WYR_MARIADB_USER"), Get("WYR_MARIADB_PASS"), port);
  if (with_db) cs.Set("DATABASE", kDatabase);
  return *cs.Build();
}

DB MustOpen(const std::string& s) {
  auto db = DB::Open(s);
  EXPECT_TRUE(db.ok());
  return *db;
}

#define ASSERT_OK(expr)                    \
  do {                                     \
    wyrerr::Err e_ = (expr);               \
    ASSERT_EQ(e_, nullptr) << e_->Error(); \
  } while (0)

template <class R>
wyrerr::Err ErrOf(const R& r) {
  return r.err();
}

// A loopback relay in front of the server that can hang as a stopped
// server process does: its connections stay open, and nothing is accepted,
// read or answered any more. Close() then drops them all, as a server that
// dies would, so that calls a hang holds come back.
class Relay {
 public:
  Relay() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe(wake_) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { Run(); });
  }
  ~Relay() {
    Signal(kStop);
    thread_.join();
    for (auto [a, b] : pairs_) {
      close(a);
      close(b);
    }
    if (listener_ >= 0) close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }
  std::string port() const { return std::to_string(port_); }
  void Hang() { Signal(kHang); }
  void Close() { Signal(kClose); }

 private:
  enum : char { kHang = 'h', kClose = 'c', kStop = 's' };
  void Signal(char what) { ASSERT_EQ(write(wake_[1], &what, 1), 1); }

  static int Upstream() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(Get("WYR_MARIADB_PORT"))));
    inet_pton(AF_INET, Get("WYR_MARIADB_HOST").c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void Run() {
    bool hung = false;
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      if (!hung) {
        fds.push_back({listener_, POLLIN, 0});
        for (auto [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        char what = 0;
        if (read(wake_[0], &what, 1) != 1 || what == kStop) return;
        hung = true;
        if (what == kClose) {
          for (auto [a, b] : pairs_) {
            close(a);
            close(b);
          }
          pairs_.clear();
          close(listener_);  // and refuse new connections
          listener_ = -1;
        }
        continue;
      }
      if (fds[1].revents != 0) {
        int in = accept(listener_, nullptr, nullptr);
        int out = in >= 0 ? Upstream() : -1;
        if (out >= 0) {
          pairs_.emplace_back(in, out);
        } else if (in >= 0) {
          close(in);
        }
        continue;
      }
      std::vector<std::size_t> gone;
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        std::size_t k = (i - 2) / 2;
        auto [a, b] = pairs_[k];
        int from = fds[i].fd, to = from == a ? b : a;
        char buf[65536];
        ssize_t n = read(from, buf, sizeof(buf));
        for (ssize_t off = 0; n > 0 && off < n;) {
          ssize_t w = send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            n = -1;
            break;
          }
          off += w;
        }
        // One side went: so does the other.
        if (n <= 0 && (gone.empty() || gone.back() != k)) gone.push_back(k);
      }
      for (auto k = gone.rbegin(); k != gone.rend(); ++k) {
        close(pairs_[*k].first);
        close(pairs_[*k].second);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*k));
      }
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::vector<std::pair<int, int>> pairs_;
  std::jthread thread_;
};

class SqlTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    if (Get("WYR_MARIADB_PORT").empty()) return;
    DB server = MustOpen(ConnStr(false, false));
    auto r = server.Exec(std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase);
    ASSERT_TRUE(r.ok()) << r.err()->Error();
    server.Close();
  }

  void SetUp() override {
    if (Get("WYR_MARIADB_PORT").empty())
      GTEST_SKIP() << "no local services (scripts/testenv start)";
    db_ = MustOpen(ConnStr(GetParam()));
    ASSERT_OK(db_.Ping());
  }
  void TearDown() override { db_.Close(); }

  // A fresh table named after the test.
  std::string Table(const std::string& columns) {
    std::string name =
        std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    EXPECT_TRUE(db_.Exec("DROP TABLE IF EXISTS " + name).ok());
    auto r = db_.Exec("CREATE TABLE " + name + " (" + columns + ")");
    EXPECT_TRUE(r.ok()) << r.err()->Error();
    return name;
  }

  std::int64_t Count(const std::string& table) {
    std::int64_t n = -1;
    wyrerr::Err e = db_.QueryRow("SELECT COUNT(*) FROM " + table).Scan(&n);
    EXPECT_EQ(e, nullptr);
    return n;
  }

  DB db_;
};

INSTANTIATE_TEST_SUITE_P(Transport, SqlTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Tls" : "Plain"; });

TEST_P(SqlTest, TlsIsNegotiatedOnlyWhenAsked) {
  std::string name, cipher;
  ASSERT_OK(db_.QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'").Scan(&name, &cipher));
  EXPECT_EQ(!cipher.empty(), GetParam()) << cipher;
}

TEST_P(SqlTest, ValuesRoundTrip) {
  std::string t = Table(
      "id INT PRIMARY KEY, i32 INT, u32 INT UNSIGNED, i64 BIGINT, u64 BIGINT UNSIGNED, f DOUBLE, "
      "b TINYINT, s LONGTEXT, bin LONGBLOB, ts DATETIME(6)");
  Bytes weird = {0x00, 0xff, 0xfe, 0x00, 0xc3, 0x28, 0x80, 0x00};
  Bytes big_bin(3 << 20);
  for (std::size_t i = 0; i < big_bin.size(); ++i) big_bin[i] = static_cast<std::uint8_t>(i * 7);
  std::string big_text(2 << 20, 'x');
  for (std::size_t i = 0; i < big_text.size(); i += 997) big_text[i] = 'a' + i % 26;
  struct Case {
    int id;
    std::int32_t i32;
    std::uint32_t u32;
    std::int64_t i64;
    std::uint64_t u64;
    double f;
    bool b;
    std::string s;
    Bytes bin;
    DateTime ts;
  } cases[] = {
      {1, 0, 0, 0, 0, 0.0, false, "", {}, {1970, 1, 1, 0, 0, 0, 0}},
      {2,
       INT32_MIN,
       UINT32_MAX,
       INT64_MIN,
       UINT64_MAX,
       -1.5e300,
       true,
       "Grüße, 世界 🙂",
       weird,
       {2024, 2, 29, 23, 59, 59, 999999000}},
      {3,
       INT32_MAX,
       1,
       INT64_MAX,
       1,
       0.1,
       true,
       "quote ' and \\ and ;",
       {0x00},
       {2038, 1, 19, 3, 14, 8, 123000}},
      {4, -1, 7, -1, 7, 3.25, false, big_text, big_bin, {9999, 12, 31, 23, 59, 59, 0}},
  };
  for (const auto& c : cases) {
    auto r = db_.Exec("INSERT INTO " + t + " VALUES (?,?,?,?,?,?,?,?,?,?)", c.id, c.i32, c.u32,
                      c.i64, c.u64, c.f, c.b, c.s, c.bin, c.ts);
    ASSERT_TRUE(r.ok()) << c.id << ": " << r.err()->Error();
    EXPECT_EQ(r->rows_affected, 1);
  }
  auto rows = db_.Query(
      "SELECT id, i32, u32, i64, u64, f, b, s, bin, ts FROM " + t + " WHERE id >= ? ORDER BY id",
      1);
  ASSERT_TRUE(rows.ok()) << rows.err()->Error();
  std::size_t n = 0;
  while (rows->Next()) {
    const Case& c = cases[n++];
    Case got{};
    ASSERT_OK(rows->Scan(&got.id, &got.i32, &got.u32, &got.i64, &got.u64, &got.f, &got.b, &got.s,
                         &got.bin, &got.ts));
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.i32, c.i32) << c.id;
    EXPECT_EQ(got.u32, c.u32) << c.id;
    EXPECT_EQ(got.i64, c.i64) << c.id;
    EXPECT_EQ(got.u64, c.u64) << c.id;
    EXPECT_EQ(got.f, c.f) << c.id;
    EXPECT_EQ(got.b, c.b) << c.id;
    EXPECT_TRUE(got.s == c.s) << c.id << " text of " << got.s.size() << " bytes";
    EXPECT_TRUE(got.bin == c.bin) << c.id << " binary of " << got.bin.size() << " bytes";
    EXPECT_EQ(got.ts, c.ts) << c.id;
  }
  ASSERT_OK(rows->Err());
  EXPECT_EQ(n, std::size(cases));
}

// A value is read in parts when it is longer than the first one (512
// bytes): lengths on both sides of that edge and the next ones, and a
// character whose bytes straddle it, come back whole, into every kind of
// target, a string kept across rows too.
TEST_P(SqlTest, ValuesLongerThanTheFirstPartComeBackWhole) {
  std::string t = Table("id INT PRIMARY KEY, s LONGTEXT, bin LONGBLOB");
  std::vector<std::string> texts;
  for (std::size_t n : {0, 1, 15, 16, 511, 512, 513, 1024, 1535, 1536, 1537, 70000}) {
    std::string v(n, 'x');
    for (std::size_t i = 0; i < n; i += 97) v[i] = static_cast<char>('a' + i % 26);
    texts.push_back(v);
  }
  for (std::size_t at : {510, 511, 512}) {  // a 3-byte character on the edge
    texts.push_back(std::string(at, 'y') + "\xe4\xb8\x96" + std::string(600, 'z'));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Bytes bin(texts[i].size());
    for (std::size_t k = 0; k < bin.size(); ++k) bin[k] = static_cast<std::uint8_t>(k * 7 + i);
    auto r = db_.Exec("INSERT INTO " + t + " VALUES (?, ?, ?)", static_cast<int>(i), texts[i], bin);
    ASSERT_TRUE(r.ok()) << r.err()->Error();
  }
  auto rows = db_.Query("SELECT id, s, bin, s, bin, s FROM " + t + " ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.err()->Error();
  std::size_t n = 0;
  std::string kept;  // 70,000 bytes, then shorter ones
  while (rows->Next()) {
    std::int32_t id = -1;
    std::string s;
    Bytes bin;
    std::optional<Bytes> s_bytes;
    std::optional<std::string> bin_text;
    ASSERT_OK(rows->Scan(&id, &s, &bin, &s_bytes, &bin_text, &kept));
    ASSERT_EQ(id, static_cast<std::int32_t>(n));
    const std::string& want = texts[n];
    Bytes want_bin(want.size());
    for (std::size_t k = 0; k < want_bin.size(); ++k) {
      want_bin[k] = static_cast<std::uint8_t>(k * 7 + n);
    }
    EXPECT_TRUE(s == want) << want.size() << " bytes of text, read " << s.size();
    EXPECT_TRUE(kept == want) << want.size() << " bytes of text, read " << kept.size();
    EXPECT_TRUE(bin == want_bin) << want.size() << " bytes of binary, read " << bin.size();
    ASSERT_TRUE(s_bytes.has_value());
    EXPECT_TRUE(std::string(s_bytes->begin(), s_bytes->end()) == want) << want.size();
    ASSERT_TRUE(bin_text.has_value());
    EXPECT_TRUE(Bytes(bin_text->begin(), bin_text->end()) == want_bin) << want.size();
    ++n;
  }
  ASSERT_OK(rows->Err());
  EXPECT_EQ(n, texts.size());
}

TEST_P(SqlTest, NullsNeedOptionalTargets) {
  std::string t = Table("id INT, s VARCHAR(10), bin BLOB, ts DATETIME, n BIGINT");
  std::optional<std::string> none;
  ASSERT_TRUE(db_.Exec("INSERT INTO " + t + " VALUES (?,?,?,?,?)", 1, none, kNull,
                       std::optional<DateTime>(), std::nullopt)
                  .ok());
  ASSERT_TRUE(db_.Exec("INSERT INTO " + t + " VALUES (?,?,?,?,?)", 2,
                       std::optional<std::string>("x"), Bytes{1}, DateTime{2020, 1, 2, 3, 4, 5, 0},
                       std::optional<std::int64_t>(9))
                  .ok());
  std::optional<std::string> s;
  std::optional<Bytes> bin;
  std::optional<DateTime> ts;
  std::optional<std::int64_t> n;
  ASSERT_OK(
      db_.QueryRow("SELECT s, bin, ts, n FROM " + t + " WHERE id = 1").Scan(&s, &bin, &ts, &n));
  EXPECT_FALSE(s || bin || ts || n);
  ASSERT_OK(
      db_.QueryRow("SELECT s, bin, ts, n FROM " + t + " WHERE id = 2").Scan(&s, &bin, &ts, &n));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(bin, Bytes{1});
  EXPECT_EQ(ts, (DateTime{2020, 1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(n, 9);

  std::int64_t plain = 0;
  wyrerr::Err e = db_.QueryRow("SELECT n FROM " + t + " WHERE id = 1").Scan(&plain);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(AsDbError(e)->kind(), ErrorKind::kUsage);
  std::int32_t small = 0;
  e = db_.QueryRow("SELECT ?", std::int64_t{1} << 40).Scan(&small);
  ASSERT_NE(e, nullptr) << "a value wider than the target must not be cut";
  e = db_.QueryRow("SELECT 1, 2").Scan(&plain);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(AsDbError(e)->kind(), ErrorKind::kUsage);
}

TEST_P(SqlTest, NoRowsIsItsOwnResult) {
  std::string t = Table("id INT PRIMARY KEY");
  std::int32_t id = 0;
  wyrerr::Err e = db_.QueryRow("SELECT id FROM " + t + " WHERE id = ?", 5).Scan(&id);
  EXPECT_TRUE(IsNoRows(e));
  auto st = db_.Prepare("SELECT id FROM " + t + " WHERE id = ?");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(IsNoRows(st->QueryRow(5).Scan(&id)));
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  EXPECT_TRUE(IsNoRows(tx->QueryRow(*st, 5).Scan(&id)));
  EXPECT_TRUE(IsNoRows(tx->QueryRow("SELECT id FROM " + t).Scan(&id)));
  // A failing query is an error, never "no rows".
  e = db_.QueryRow("SELECT id FROM no_such_table").Scan(&id);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(IsNoRows(e));
  EXPECT_EQ(AsDbError(e)->sqlstate(), "42S02") << e->Error();
  EXPECT_EQ(AsDbError(e)->native(), 1146);
}

TEST_P(SqlTest, ExecReportsChangedRowsAndInsertIds) {
  std::string t = Table("id BIGINT AUTO_INCREMENT PRIMARY KEY, v INT");
  auto a = db_.Exec("INSERT INTO " + t + " (v) VALUES (?)", 10);
  auto b = db_.Exec("  insert INTO " + t + " (v) VALUES (?), (?)", 10, 20);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_GT(a->last_insert_id, 0);
  EXPECT_EQ(b->last_insert_id, a->last_insert_id + 1);  // the first row of the batch
  EXPECT_EQ(b->rows_affected, 2);
  struct Case {
    std::string sql;
    int arg;
    std::int64_t want;
  } cases[] = {
      {"UPDATE " + t + " SET v = 10 WHERE v = ?", 10, 0},  // values unchanged: no row counts
      {"UPDATE " + t + " SET v = 11 WHERE v = ?", 10, 2},
      {"UPDATE " + t + " SET v = 11 WHERE v = ?", 99, 0},
      {"DELETE FROM " + t + " WHERE v = ?", 20, 1},
  };
  for (const auto& c : cases) {
    auto r = db_.Exec(c.sql, c.arg);
    ASSERT_TRUE(r.ok()) << c.sql;
    EXPECT_EQ(r->rows_affected, c.want) << c.sql;
    EXPECT_EQ(r->last_insert_id, 0) << c.sql;
  }
  auto st = db_.Prepare("INSERT INTO " + t + " (v) VALUES (?)");
  ASSERT_TRUE(st.ok());
  auto c = st->Exec(30);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->last_insert_id, b->last_insert_id + 2);
  auto bad = db_.Exec("INSERT INTO " + t + " (id, v) VALUES (?, ?)", a->last_insert_id, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(AsDbError(bad.err())->native(), 1062);  // duplicate key
}

TEST_P(SqlTest, PreparedStatementsFollowEveryConnection) {
  std::string t = Table("id INT PRIMARY KEY, n INT");
  // MariaDB's driver sends statements with arguments to the server at once.
  for (const char* bad : {"SELEC ? nonsense", "SELECT a FROM no_such_table WHERE a = ?"}) {
    auto p = db_.Prepare(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(AsDbError(p.err())->kind(), ErrorKind::kDriver);
  }
  auto ins = db_.Prepare("INSERT INTO " + t + " VALUES (?, ?)");
  auto sel = db_.Prepare("SELECT n FROM " + t + " WHERE id = ?");
  ASSERT_TRUE(ins.ok() && sel.ok());
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 4, .max_open = 4});
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 8; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < 25; ++i) {
          int id = w * 100 + i;
          if (!ins->Exec(id, id * 2).ok()) ++failures;
          std::int32_t n = 0;
          if (sel->QueryRow(id).Scan(&n) != nullptr || n != id * 2) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count(t), 200);
  // Too few arguments must not run with the bindings of the last call.
  auto short_args = ins->Exec(999);
  ASSERT_FALSE(short_args.ok());
  EXPECT_EQ(AsDbError(short_args.err())->kind(), ErrorKind::kUsage);
  EXPECT_EQ(Count(t), 200);
  ins->Close();
  auto r = ins->Exec(1000, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsDbError(r.err())->kind(), ErrorKind::kClosed);
  std::int32_t n = 0;
  ASSERT_OK(sel->QueryRow(0).Scan(&n));  // closing one statement leaves the others
}

// A text with arguments run as it is is prepared by the server at every
// run; kept, once per connection, in a transaction or not.
TEST_P(SqlTest, KeptTextsArePreparedOncePerConnection) {
  std::string t = Table("id INT PRIMARY KEY, n INT");
  ASSERT_OK(ErrOf(db_.Exec("INSERT INTO " + t + " VALUES (1, 0)")));
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  auto prepares = [&] {
    std::string name;
    std::int64_t n = -1;
    EXPECT_EQ(db_.QueryRow("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'").Scan(&name, &n), nullptr);
    return n;
  };
  const std::string sql = "UPDATE " + t + " SET n = n + ? WHERE id = ?";
  const std::int64_t first = prepares();
  const std::int64_t probe = prepares() - first;  // the reading's own
  const std::int64_t before = prepares();
  for (int i = 0; i < 3; ++i) ASSERT_OK(ErrOf(db_.Exec(sql, 1, 1)));
  const std::int64_t between = prepares();
  const std::int64_t as_text = between - before - probe;
  for (int i = 0; i < 3; ++i) {
    auto r = db_.Kept(sql)->Exec(1, 1);
    ASSERT_OK(ErrOf(r));
    EXPECT_EQ(r->rows_affected, 1);
  }
  auto tx = db_.Begin();
  ASSERT_OK(ErrOf(tx));
  ASSERT_OK(ErrOf(tx->Exec(*db_.Kept(sql), 1, 1)));
  ASSERT_OK(tx->Commit());
  const std::int64_t kept = prepares() - between - probe;
  EXPECT_EQ(as_text, 3);
  EXPECT_EQ(kept, 1);
  std::int32_t n = 0;
  ASSERT_OK(db_.QueryRow("SELECT n FROM " + t + " WHERE id = 1").Scan(&n));
  EXPECT_EQ(n, 7);
}

TEST_P(SqlTest, PoolLimitsMakeCallersWaitNotFail) {
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 2, .max_open = 3});
  std::atomic<int> failures = 0;
  std::atomic<int> busy = 0, peak = 0;
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 12; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < 4; ++i) {
          auto rows = db_.Query("SELECT SLEEP(0.03)");
          if (!rows.ok()) {
            ++failures;
            continue;
          }
          int now = ++busy;
          for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
          }
          if (db_.Stats().open > 3) ++failures;
          --busy;
          while (rows->Next()) {
          }
          if (rows->Err()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_LE(peak, 3);
  PoolStats st = db_.Stats();
  EXPECT_GT(st.wait_count, 0);
  EXPECT_EQ(st.in_use, 0);
  EXPECT_LE(st.idle, 2);
  EXPECT_LE(st.open, 2);
}

TEST_P(SqlTest, ConnectionsAreReplacedAfterTheirLifetime) {
  db_.SetLimits({.max_lifetime = 1s, .max_idle = 1, .max_open = 1});
  std::int64_t first = 0, again = 0, later = 0;
  ASSERT_OK(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&first));
  ASSERT_OK(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&again));
  std::this_thread::sleep_for(1100ms);
  ASSERT_OK(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&later));
  EXPECT_EQ(first, again);
  EXPECT_NE(first, later);
}

// A connection idle past the pool's check is checked on its own statement,
// which its text runs then reuse: the same connection serves on, its
// changed rows and insert ids as before the pause.
TEST_P(SqlTest, AConnectionCheckedAfterAPauseServesOn) {
  std::string t = Table("id BIGINT AUTO_INCREMENT PRIMARY KEY, v INT");
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  std::int64_t before = 0, after = 0;
  ASSERT_OK(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&before));
  auto a = db_.Exec("INSERT INTO " + t + " (v) VALUES (?)", 1);
  ASSERT_TRUE(a.ok()) << a.err()->Error();
  std::this_thread::sleep_for(1100ms);
  auto b = db_.Exec("INSERT INTO " + t + " (v) VALUES (?), (?)", 2, 3);
  ASSERT_TRUE(b.ok()) << b.err()->Error();
  EXPECT_EQ(b->rows_affected, 2);
  EXPECT_EQ(b->last_insert_id, a->last_insert_id + 1);
  std::this_thread::sleep_for(1100ms);
  ASSERT_OK(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&after));
  EXPECT_EQ(after, before) << "the check passed: no new connection";
  EXPECT_EQ(Count(t), 3);
}

TEST_P(SqlTest, TransactionsCommitRollBackAndRollBackWhenDropped) {
  std::string t = Table("id INT PRIMARY KEY");
  auto st = db_.Prepare("INSERT INTO " + t + " VALUES (?)");
  ASSERT_TRUE(st.ok());
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO " + t + " VALUES (?)", 1).ok());
    ASSERT_TRUE(tx->Exec(*st, 2).ok());
    std::int64_t inside = 0;
    ASSERT_OK(tx->QueryRow("SELECT COUNT(*) FROM " + t).Scan(&inside));
    EXPECT_EQ(inside, 2);
    ASSERT_OK(tx->Rollback());
    EXPECT_FALSE(tx->Exec("INSERT INTO " + t + " VALUES (?)", 3).ok());
    EXPECT_NE(tx->Commit(), nullptr);
  }
  EXPECT_EQ(Count(t), 0);
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(*st, 4).ok());
  }  // dropped without commit
  EXPECT_EQ(Count(t), 0);
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(*st, 5).ok());
    // Rows of the same prepared statement open while it runs again.
    auto sel = db_.Prepare("SELECT id FROM " + t);
    ASSERT_TRUE(sel.ok());
    auto rows = tx->Query(*sel);
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(tx->Exec(*st, 6).ok());
    std::int64_t n = 0;
    std::int32_t first = 0;
    ASSERT_OK(tx->QueryRow(*sel).Scan(&first));
    rows->Close();
    ASSERT_OK(tx->QueryRow("SELECT COUNT(*) FROM " + t).Scan(&n));
    EXPECT_EQ(n, 2);
    ASSERT_OK(tx->Commit());
  }
  EXPECT_EQ(Count(t), 2);
  // The pooled connections are back in autocommit mode.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(db_.Exec("INSERT INTO " + t + " VALUES (?)", 10 + i).ok());
  DB other = MustOpen(ConnStr(GetParam()));
  std::int64_t seen = 0;
  ASSERT_OK(other.QueryRow("SELECT COUNT(*) FROM " + t).Scan(&seen));
  EXPECT_EQ(seen, 5);
}

// The connection of a running query is killed from a second session: the
// reader gets an error, not a short list that looks complete.
TEST_P(SqlTest, KilledConnectionMidwayIsAnErrorNotTheEnd) {
  DB admin = MustOpen(ConnStr(false));
  std::int64_t victim = 0;
  // One connection, so the query below runs on the one whose id is known.
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  ASSERT_OK(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&victim));
  std::jthread killer([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(admin.Exec("KILL " + std::to_string(victim)).ok());
  });
  std::size_t n = 0;
  wyrerr::Err err;
  auto r = db_.Query("SELECT seq, SLEEP(0.02) FROM seq_1_to_200");
  if (!r.ok()) {
    err = r.err();
  } else {
    while (r->Next()) ++n;
    err = r->Err();
  }
  killer.join();
  ASSERT_NE(err, nullptr) << "read " << n << " rows and no error";
  SCOPED_TRACE(err->Error());
  EXPECT_LT(n, 200u);
  // The broken connection was dropped: the next call gets a new one.
  std::int64_t next = 0;
  ASSERT_OK(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&next));
  EXPECT_NE(next, victim);
}

// The server closes a pooled connection just after its last use: the next
// call, a write, sees that before sending and runs once, on a new one.
TEST_P(SqlTest, ConnectionClosedByTheServerIsReplacedBeforeUse) {
  std::string t = Table("id INT PRIMARY KEY");
  DB admin = MustOpen(ConnStr(false));
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  std::int64_t victim = 0;
  ASSERT_OK(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&victim));
  ASSERT_TRUE(admin.Exec("KILL " + std::to_string(victim)).ok());
  // KILL returns before the session is gone and its socket closed.
  std::int64_t left = 1;
  for (int i = 0; left != 0 && i < 10000; ++i) {
    ASSERT_OK(
        admin.QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", victim)
            .Scan(&left));
  }
  ASSERT_EQ(left, 0);
  auto r = db_.Exec("INSERT INTO " + t + " VALUES (1)");
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  EXPECT_EQ(Count(t), 1);
  std::int64_t next = 0;
  ASSERT_OK(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&next));
  EXPECT_NE(next, victim);
  EXPECT_EQ(db_.Stats().open, 1);
}

TEST_P(SqlTest, DeadlineCancelsQueryAndFetch) {
  auto start = std::chrono::steady_clock::now();
  auto r = db_.Query(Deadline::After(300ms), "SELECT SLEEP(20)");
  auto took = std::chrono::steady_clock::now() - start;
  wyrerr::Err err = r.ok() ? (r->Next(), r->Err()) : r.err();
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsCanceled(err)) << err->Error();
  EXPECT_LT(took, 5s);

  // The deadline covers the reading of the rows too. The pool opens its
  // connection first: a TLS connect may take longer than 300 ms under TSan.
  ASSERT_OK(db_.Ping());
  auto rows = db_.Query(Deadline::After(300ms), "SELECT seq FROM seq_1_to_10");
  ASSERT_TRUE(rows.ok()) << rows.err()->Error();
  ASSERT_TRUE(rows->Next());
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(IsCanceled(rows->Err()));

  // A deadline that does not pass changes nothing, and the pool still works.
  auto ok = db_.Query(Deadline::After(10s), "SELECT seq FROM seq_1_to_10");
  ASSERT_TRUE(ok.ok());
  int n = 0;
  while (ok->Next()) ++n;
  ASSERT_OK(ok->Err());
  EXPECT_EQ(n, 10);
  ASSERT_OK(db_.Ping());
}

// Runs `call`; when it has not come back after `limit`, the relay drops its
// connections (so that it does) and the test fails.
template <class F>
std::pair<wyrerr::Err, std::chrono::steady_clock::duration> Timed(Relay& relay,
                                                                  std::chrono::seconds limit,
                                                                  F call) {
  auto start = std::chrono::steady_clock::now();
  auto f = std::async(std::launch::async, call);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting after " << limit.count() << " s";
    relay.Close();
  }
  wyrerr::Err err = f.get();
  return {err, std::chrono::steady_clock::now() - start};
}

// A server that stops answering (as one stopped by SIGSTOP does) holds no
// caller past its deadline, whatever the call waits for, and holds up no
// other deadline of the process.
TEST_P(SqlTest, DeadlineHoldsWhenTheServerHangs) {
  Relay relay;
  DB hung = MustOpen(ConnStr(GetParam(), true, relay.port()));
  hung.SetLimits({.max_lifetime = 0s, .max_idle = 3, .max_open = 3});
  {  // pooled connections opened before the hang
    auto tx1 = hung.Begin();
    auto tx2 = hung.Begin();
    ASSERT_TRUE(tx1.ok() && tx2.ok());
    ASSERT_OK(hung.Ping());
  }
  ASSERT_EQ(hung.Stats().idle, 3);
  relay.Hang();
  const std::string big = "SELECT LENGTH('" + std::string(8 << 20, 'x') + "')";
  struct Case {
    const char* name;
    std::function<wyrerr::Err()> call;
  } cases[] = {
      {"waiting for the answer",
       [&] { return ErrOf(hung.Query(Deadline::After(1s), "SELECT 1")); }},
      {"sending more than the socket takes",
       [&] { return ErrOf(hung.Query(Deadline::After(1s), big)); }},
      {"a query elsewhere while one waits on the hung server",
       [&] {
         auto other = std::async(std::launch::async, [&] {
           return ErrOf(hung.Query(Deadline::After(300ms), "SELECT 1"));
         });
         wyrerr::Err err = ErrOf(db_.Query(Deadline::After(1s), "SELECT SLEEP(10)"));
         EXPECT_TRUE(IsCanceled(other.get()));
         return err;
       }},
      {"opening a connection", [&] { return ErrOf(hung.Query(Deadline::After(1s), "SELECT 1")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [err, took] = Timed(relay, 8s, c.call);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(IsCanceled(err)) << err->Error();
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
  }
  EXPECT_EQ(hung.Stats().in_use, 0);
}

// With every connection busy, the wait for one ends at the deadline.
TEST_P(SqlTest, WaitForAConnectionEndsAtTheDeadline) {
  auto st = db_.Prepare("SELECT 1");
  ASSERT_TRUE(st.ok());
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 1, .max_open = 1});
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  std::function<wyrerr::Err()> calls[] = {
      [&] { return ErrOf(db_.Query(Deadline::After(300ms), "SELECT 1")); },
      [&] { return ErrOf(st->Query(Deadline::After(300ms))); },
  };
  for (const auto& call : calls) {
    auto start = std::chrono::steady_clock::now();
    auto f = std::async(std::launch::async, call);
    if (f.wait_for(3s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after 3 s";
      ASSERT_OK(tx->Commit());  // lets it go
    }
    wyrerr::Err err = f.get();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(IsCanceled(err)) << err->Error();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
  }
  ASSERT_OK(tx->Commit());
  auto r = db_.Query(Deadline::After(10s), "SELECT 1");
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  r->Close();
  EXPECT_EQ(db_.Stats().in_use, 0);
  EXPECT_EQ(db_.Stats().open, 1);
}

// With every connection held, a call without a deadline of its own waits
// for the pool's bound and then fails as such, whatever it was going to do;
// one with a deadline waits until that; a connection given back goes to
// the caller waiting for it.
TEST_P(SqlTest, WaitWithoutADeadlineEndsAtThePoolsBound) {
  auto st = db_.Prepare("SELECT 1");
  ASSERT_TRUE(st.ok());
  db_.SetLimits({.max_lifetime = 0s, .max_idle = 2, .max_open = 2, .max_wait = 300ms});
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  auto held = db_.Query("SELECT 1");  // unread rows keep the second
  ASSERT_TRUE(held.ok());
  std::int32_t n = 0;
  const struct {
    const char* name;
    std::function<wyrerr::Err()> call;
  } calls[] = {
      {"Exec", [&] { return ErrOf(db_.Exec("SELECT 1")); }},
      {"Query", [&] { return ErrOf(db_.Query("SELECT 1")); }},
      {"QueryRow", [&] { return db_.QueryRow("SELECT 1").Scan(&n); }},
      {"Ping", [&] { return db_.Ping(); }},
      {"Begin", [&] { return ErrOf(db_.Begin()); }},
      {"Prepare", [&] { return ErrOf(db_.Prepare("SELECT 2")); }},
      {"Stmt::Exec", [&] { return ErrOf(st->Exec()); }},
      {"Stmt::Query", [&] { return ErrOf(st->Query()); }},
  };
  auto timed = [&](const std::function<wyrerr::Err()>& call) {
    auto start = std::chrono::steady_clock::now();
    auto f = std::async(std::launch::async, call);
    if (f.wait_for(3s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after 3 s";
      held->Close();  // lets it go
    }
    wyrerr::Err err = f.get();
    return std::make_pair(err, std::chrono::steady_clock::now() - start);
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    auto [err, took] = timed(c.call);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(IsPoolTimeout(err)) << err->Error();
    EXPECT_FALSE(IsCanceled(err));
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
  }
  {
    auto [err, took] = timed([&] { return ErrOf(db_.Query(Deadline::After(900ms), "SELECT 1")); });
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(IsCanceled(err)) << err->Error();
    EXPECT_GE(took, 850ms);
    EXPECT_LT(took, 3s);
  }
  EXPECT_EQ(db_.Stats().open, 2);

  db_.SetLimits({.max_lifetime = 0s, .max_idle = 2, .max_open = 2, .max_wait = 10s});
  auto start = std::chrono::steady_clock::now();
  auto waiter = std::async(std::launch::async, [&]() -> wyrerr::Err {
    std::int32_t v = 0;
    if (wyrerr::Err err = db_.QueryRow("SELECT 7").Scan(&v)) return err;
    if (v != 7) return wyrerr::Plain("read " + std::to_string(v));
    return nullptr;
  });
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "did not wait";
  held->Close();
  ASSERT_EQ(waiter.wait_for(3s), std::future_status::ready) << "not handed on";
  ASSERT_OK(waiter.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_OK(tx->Commit());
  EXPECT_EQ(db_.Stats().in_use, 0);
  EXPECT_EQ(db_.Stats().open, 2);
}

// Connections opening in many threads at once (the driver's connect is not
// safe for that; run under ThreadSanitizer).
TEST_P(SqlTest, ConnectionsOpenInParallel) {
  constexpr int kThreads = 8;
  std::vector<DB> dbs;
  for (int i = 0; i < kThreads; ++i) dbs.push_back(MustOpen(ConnStr(GetParam())));
  std::vector<std::int64_t> ids(kThreads);
  std::atomic<int> ready = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (++ready; ready < kThreads;) std::this_thread::yield();
        EXPECT_EQ(dbs[i].QueryRow("SELECT CONNECTION_ID()").Scan(&ids[i]), nullptr);
      });
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_NE(ids.front(), 0);
}

// A password made to break the string: with the values quoted it is only a
// password, and no keyword it carries takes effect.
TEST_P(SqlTest, HostilePasswordIsJustAPassword) {
  const std::string pass = "p;DATABASE=mysql;x}=y{;";
  // One account per transport: the two runs may go at the same time.
  const std::string name = GetParam() ? "sqlc_hostile_tls" : "sqlc_hostile_plain";
  const std::string account = "'" + name + "'@'%'";
  DB admin = MustOpen(ConnStr(false));
  ASSERT_TRUE(admin.Exec("DROP USER IF EXISTS " + account).ok());
  // No quote or backslash in it, so it can stand as a literal here.
  auto r = admin.Exec("CREATE USER " + account + " IDENTIFIED BY '" + pass + "'");
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  ASSERT_TRUE(admin.Exec(std::string("GRANT ALL ON ") + kDatabase + ".* TO " + account).ok());
  if (GetParam()) {
    ASSERT_TRUE(admin.Exec("ALTER USER " + account + " REQUIRE X509").ok());
  }

  ConnString cs = Base(GetParam(), name, pass);
  cs.Set("DATABASE", kDatabase);
  DB db = MustOpen(*cs.Build());
  std::string user, schema;
  ASSERT_OK(db.QueryRow("SELECT CURRENT_USER(), DATABASE()").Scan(&user, &schema));
  EXPECT_EQ(user, name + "@%");
  EXPECT_EQ(schema, kDatabase);

  ConnString wrong = Base(GetParam(), name, "p");
  DB bad = MustOpen(*wrong.Build());
  wyrerr::Err e = bad.Ping();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(AsDbError(e)->native(), 1045) << e->Error();
  EXPECT_EQ(e->Error().find(pass), std::string::npos);
}

// Restarts the shared server, so once (plain) is enough.
class SqlRestartTest : public SqlTest {};
INSTANTIATE_TEST_SUITE_P(Transport, SqlRestartTest, ::testing::Values(false),
                         [](const auto&) { return "Plain"; });

TEST_P(SqlRestartTest, ServerRestartWhileIdleReconnects) {
  std::int64_t before = 0;
  ASSERT_OK(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&before));
  std::string cmd =
      std::string(WYR_SOURCE_DIR) + "/scripts/testenv restart-mariadb >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::int64_t after = 0;
  ASSERT_OK(db_.QueryRow("SELECT CONNECTION_ID()").Scan(&after));
  EXPECT_TRUE(db_.Exec("SELECT 1").ok());
  EXPECT_EQ(db_.Stats().open, 1);
}

}  // namespace
}  // namespace sqlclient
