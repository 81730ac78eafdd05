#pragma once
// A loopback SQL Server stand-in for the tests. It speaks as much TDS 7.4
// as FreeTDS's ODBC driver needs: pre-login, login, SQL batches, the RPCs
// of parameterised and prepared statements (sp_executesql, sp_prepare,
// sp_execute, sp_prepexec, sp_unprepare, by name or by ProcID), the
// transaction requests of ODBC's manual commit, and attention. It never
// evaluates SQL: it records every request and answers it from the test's
// script.
//
//   tdsfake::Server db;
//   db.On(tdsfake::SqlHas("FROM policy_tiers"),
//         tdsfake::Answer().Rows({{"id", tdsfake::Type::kInt}, {"name", tdsfake::Type::kNVarChar}},
//                                {{1, "gold"}, {2, tdsfake::kNull}}));
//   db.On(tdsfake::SqlHas("UPDATE policy_tiers"), tdsfake::Answer().Count(1));
//   db.On(tdsfake::SqlHas("DROP"), tdsfake::Answer().Error(3701, "Cannot drop the table"), 1);
//   auto pool = sqlclient::DB::Open(db.ConnectionString("QORCore"));
//   ...
//   for (const tdsfake::Request& r : db.Requests()) ...  // in arrival order
//
// Answers: the first rule added whose predicate takes the request answers
// it (a rule given a count answers that many times, then steps aside);
// without one, the default answer (an empty success unless SetDefault).
// Every batch and every RPC that carries a statement goes through the
// rules, sp_prepare too: its answer's error makes the prepare fail (as SQL
// Server compiles there), its first result set's columns are the metadata,
// the rest is not sent; the handle comes back as the server names it,
// "@handle". sp_execute finds the statement text of its handle;
// sp_unprepare and the transaction requests are answered by the stand-in
// itself: an error 1205 (deadlock victim) inside a transaction rolls it
// back (ENVCHANGE 10), and a COMMIT without a transaction fails with 3902. What FreeTDS sends on
// its own at connect (e.g. "set textsize") reaches the rules too, so a catch-all predicate sees it.
//
// What FreeTDS does (tdsodbc 1.3.17, TDS 7.4), as the records show it:
//  - At connect: pre-login, login; a batch only when the login settings
//    ask for one (a text size). ConnectionString's string asks for none.
//  - SQLExecDirect without arguments: a batch. With arguments:
//    sp_executesql, its parameter list declared from the bound types.
//  - SQLPrepare sends nothing. The first SQLExecute sends sp_prepexec with
//    the bound types; a later one sp_execute of the handle, unless the
//    arguments were bound anew since (sqlclient binds them for every run):
//    then sp_unprepare and sp_prepexec anew. Asking for the columns (or
//    their description) between SQLPrepare and the first SQLExecute sends
//    sp_prepare at once, with every marker declared varchar(4000) when no
//    argument is bound yet; the runs then use sp_execute.
//  - A batch's SQLExecute returns at its first result that carries a count
//    or an error, SQLMoreResults at each next one; an RPC's inner results
//    (DONEINPROC) are all read by the call itself. After a call that
//    returned SQL_ERROR, unixODBC refuses SQLMoreResults, so what follows
//    a failed first statement cannot be read.
//  - Closing a statement whose results are not all read, and a query time
//    out, send an attention.
//  - Manual commit: begin when autocommit goes off; SQLEndTran commits (or
//    rolls back) and begins the next one; autocommit back on rolls back.
//
// TLS as the server speaks it with TDS 7.x (Options::cert_file): the
// handshake inside pre-login packets, TLS 1.2, then the login or the whole
// connection under TLS. Without a certificate pre-login answers
// "encryption not supported"; a client that requires encryption gives up,
// and the login is recorded as refused.
//
// What it does not speak: TDS 8.0 (TLS before pre-login), MARS, SSPI/Kerberos/federated logins,
// bulk load, server cursors (sp_cursor*), TDS before 7.1 and TDS 5.0, table-valued parameters,
// sql_variant, XML and CLR types; DECIMAL/NUMERIC/MONEY/GUID arguments are recorded as their raw
// bytes. Its collation is SQL_Latin1_General_CP1_CI_AS: varchar text goes as Latin-1 (a character
// outside it as "?"); nvarchar keeps all of Unicode.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tdsfake {

using Bytes = std::vector<std::uint8_t>;

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
inline constexpr Null kNull{};

// A wall-clock value without a zone.
struct DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanos = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// One value: a cell of an answer's row, or an argument the client bound.
class Value {
 public:
  using Data = std::variant<Null, std::int64_t, double, bool, std::string, Bytes, DateTime>;

  Value() = default;
  Value(Null) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : d_(static_cast<std::int64_t>(v)) {}          // NOLINT
  Value(bool v) : d_(v) {}                           // NOLINT
  Value(double v) : d_(v) {}                         // NOLINT
  Value(const char* v) : d_(std::string(v)) {}       // NOLINT
  Value(std::string_view v) : d_(std::string(v)) {}  // NOLINT
  Value(std::string v) : d_(std::move(v)) {}         // NOLINT
  Value(Bytes v) : d_(std::move(v)) {}               // NOLINT
  Value(DateTime v) : d_(v) {}                       // NOLINT

  const Data& data() const { return d_; }
  bool is_null() const { return std::holds_alternative<Null>(d_); }
  // NULL, 42, 1.5, true, 'text', 0x0a0b, 2024-05-01 10:00:00.123456700
  std::string ToString() const;
  friend bool operator==(const Value&, const Value&) = default;

 private:
  Data d_;
};
void PrintTo(const Value& v, std::ostream* os);

// ---- answers ----

// The column types an answer can send (always as their nullable wire
// forms: INTN, BITN, FLTN, DATETIMN, DATETIME2N, BIGVARCHAR, NVARCHAR,
// BIGVARBINARY).
enum class Type {
  kTinyInt,
  kSmallInt,
  kInt,
  kBigInt,
  kBit,
  kReal,
  kFloat,
  kDateTime,
  kDateTime2,
  kVarChar,
  kNVarChar,
  kVarBinary,
};

// `size` of a var type: characters (bytes for varbinary), or kMax for the
// (MAX) types; 0 takes 8000 (4000 for nvarchar), or kMax when a value is
// longer. Of datetime2: its scale, 0 taking 7.
inline constexpr int kMax = -1;

struct Column {
  std::string name;
  Type type = Type::kInt;
  int size = 0;
};

// What one request gets: its results in order. An empty answer is an
// empty success (one DONE without a count).
class Answer {
 public:
  // A result set; its DONE counts the rows. Each row has one value per
  // column: an integer for the int and bit types, a number for the float
  // types, a text for the char types (or bytes for varbinary), a DateTime
  // for the time types, or kNull. A mismatch throws std::invalid_argument.
  Answer& Rows(std::vector<Column> columns, std::vector<std::vector<Value>> rows = {});
  // A statement that changed `n` rows (DONE with DONE_COUNT).
  Answer& Count(std::int64_t n);
  // A statement without a count (SET, CREATE, ...).
  Answer& Done();
  // An error (ERROR token: number, state, class, message) and the DONE of
  // its statement, with DONE_ERROR. Class 11 and above fails the call.
  Answer& Error(std::int32_t number, std::string message, std::uint8_t cls = 16,
                std::uint8_t state = 1);
  // A message (INFO token) before the next result; class 10 and below.
  Answer& Info(std::int32_t number, std::string message, std::uint8_t cls = 0);
  // Waits this long before answering. An attention meanwhile ends the
  // request with the attention's acknowledgement and no answer.
  Answer& Delay(std::chrono::milliseconds d);
  // Never answers: waits for an attention (acknowledged), the client's
  // close, or Stop.
  Answer& Hang();
  // Closes the connection instead of answering.
  Answer& Drop();

  struct Step {
    enum class What { kRows, kCount, kDone, kError, kInfo };
    What what = What::kDone;
    std::vector<Column> columns;
    std::vector<std::vector<Value>> rows;
    std::int64_t count = 0;
    std::int32_t number = 0;
    std::string message;
    std::uint8_t cls = 0;
    std::uint8_t state = 0;
  };
  const std::vector<Step>& steps() const { return steps_; }
  std::chrono::milliseconds delay() const { return delay_; }
  bool hangs() const { return hang_; }
  bool drops() const { return drop_; }

 private:
  std::vector<Step> steps_;
  std::chrono::milliseconds delay_{0};
  bool hang_ = false;
  bool drop_ = false;
};

// ---- what arrived ----

enum class Kind {
  kBatch,        // SQL batch (packet type 1)
  kRpc,          // remote procedure call (packet type 3)
  kTransaction,  // transaction manager request (packet type 14)
  kAttention,    // cancel (packet type 6)
};

// One RPC argument as it arrived.
struct Param {
  std::string name;  // as sent; FreeTDS sends none
  // The wire type with its length: "INTN(4)", "BITN(1)", "FLTN(8)",
  // "DATETIME2N(7)", "DATETIMN(8)", "BIGVARBINARY(32)", "BIGVARCHAR(8000)",
  // "NVARCHAR(40)" (bytes), "NVARCHAR(MAX)", "NTEXT", "IMAGE", ...
  std::string type;
  bool output = false;
  Value value;
};

struct Request {
  int connection = 0;  // 1 for the first connection accepted, and so on
  Kind kind = Kind::kBatch;
  // RPC: "sp_executesql", "sp_prepare", "sp_execute", "sp_prepexec",
  // "sp_unprepare" (also when called by ProcID), else the name sent.
  // Transaction: "begin", "commit" or "rollback".
  std::string proc;
  // The batch's text; the statement of an RPC, with the driver's @P1...
  // markers (sp_execute and sp_unprepare: that of their handle).
  std::string sql;
  // The RPC's parameter declarations as sent: "@P1 VARBINARY(32),@P2 INT".
  std::string declared;
  // The statement's arguments, after the handle, statement and
  // declarations the procedure itself takes.
  std::vector<Param> args;
  // The prepared handle given (sp_execute, sp_unprepare) or returned
  // (sp_prepare, sp_prepexec); 0 otherwise.
  std::int32_t handle = 0;
  // A commit or rollback that starts the next transaction at once.
  bool begins_next = false;

  // The declared types alone: {"VARBINARY(32)", "INT"}.
  std::vector<std::string> DeclaredTypes() const;
};

// The client's pre-login ask, or the server's answer (MS-TDS ENCRYPT_*).
enum class Encryption : std::uint8_t { kOff = 0, kOn = 1, kNotSupported = 2, kRequired = 3 };

// What went under TLS: nothing, the login alone (the server answered
// "encryption off"), or the whole connection from the login on.
enum class Tls : std::uint8_t { kNone, kLoginOnly, kWhole };

// One login as it arrived; the password is never kept.
struct Login {
  int connection = 0;
  Encryption encryption = Encryption::kOff;  // asked
  Encryption answered = Encryption::kNotSupported;
  Tls tls = Tls::kNone;           // after a handshake that succeeded
  std::string tls_version;        // "TLSv1.2"
  bool mars = false;              // the client asked for MARS at pre-login
  bool refused = false;           // no login followed (see `refusal`)
  std::string refusal;            // why: the client requires encryption, the login failed, ...
  std::uint32_t tds_version = 0;  // as sent, 0x74000004 for 7.4
  std::uint32_t packet_size = 0;
  std::string host;  // client host name (WSID)
  std::string user;
  bool password_given = false;
  std::string app;  // application name (APP)
  std::string server;
  std::string library;  // client library name
  std::string language;
  std::string database;
  std::string attach_db_file;
  std::uint8_t option_flags1 = 0;
  std::uint8_t option_flags2 = 0;  // 0x02: ODBC
  std::uint8_t type_flags = 0;     // 0x20: read-only intent
  std::uint8_t option_flags3 = 0;
  bool read_only_intent = false;  // ApplicationIntent=ReadOnly
  bool utf8_feature = false;      // asked for the UTF-8 support feature
};

// ---- the server ----

using Predicate = std::function<bool(const Request&)>;
// The request's statement text contains `part` (letter case counts).
Predicate SqlHas(std::string part);
// The request is a call of this procedure ("sp_prepexec", ...).
Predicate ProcIs(std::string name);

struct Options {
  std::string address = "127.0.0.1";
  std::string user = "sa";
  // When not empty, a login with another password fails with 18456.
  std::string password{};
  // The server's certificate chain and key (PEM files). With them it
  // answers pre-login as a server with a certificate does: a client
  // offering encryption ("off") gets "off" and its login goes under TLS,
  // the rest in the clear; one asking for it ("on") gets "on" and the
  // whole connection goes under TLS; one that supports none is served in
  // the clear. Without them: "encryption not supported".
  std::string cert_file{};
  std::string key_file{};
  // With a certificate: answers "required" and puts every connection
  // under TLS; a client that supports no encryption is turned away.
  bool force_encryption = false;
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  // A DSN-less connection string for FreeTDS with the keys the SQL Server
  // dialect's string has: the driver as registered ("FreeTDS"), this
  // server and port, user and password of the options, TDS 7.4, UTF-8, the
  // database when given; `extra` ("Key=value;...") appended. (FreeTDS 1.3
  // ends a braced value at its first "};" and keeps "}}" as it is.)
  std::string ConnectionString(std::string_view database = "", std::string_view extra = "") const;
  // The same naming the driver's library by its path, so it needs no
  // registered driver (for raw ODBC).
  std::string DriverPathConnectionString(std::string_view database = "",
                                         std::string_view extra = "") const;
  // The path of FreeTDS's ODBC driver ("" when not found).
  static std::string DriverPath();

  // Rules are tried in the order added; `times` 0 answers for good.
  void On(Predicate when, Answer answer, int times = 0);
  void SetDefault(Answer answer);
  void ClearScript();  // rules and default
  // Every later login fails with 18456 ("Login failed for user '<user>'."),
  // or succeeds again.
  void RefuseLogins(bool refuse = true);

  std::vector<Request> Requests() const;
  // The batches and RPCs alone (no transaction requests or attentions).
  std::vector<Request> Statements() const;
  std::vector<Login> Logins() const;
  // Waits until at least `n` requests were recorded; false on time-out.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until a recorded request satisfies `seen`; false on time-out.
  bool WaitFor(const Predicate& seen,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until a recorded login satisfies `seen` (a refusal is recorded
  // when the server gives up, which may be after the client did).
  bool WaitForLogin(const std::function<bool(const Login&)>& seen,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int Connections() const;  // accepted
  // Forgets the records (scripts stay).
  void ClearRecords();

  // Closes the listener and every connection, releasing hung answers.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tdsfake
