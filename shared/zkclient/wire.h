#pragma once
// ZooKeeper's binary record encoding (jute) and the frames this client sends
// and reads. Every frame is a 4-byte big-endian length and its payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zkclient {

struct Stat {
  int64_t czxid = 0;
  int64_t mzxid = 0;
  int64_t ctime = 0;  // ms since the epoch
  int64_t mtime = 0;
  int32_t version = 0;
  int32_t cversion = 0;
  int32_t aversion = 0;
  int64_t ephemeral_owner = 0;
  int32_t data_length = 0;
  int32_t num_children = 0;
  int64_t pzxid = 0;
  bool operator==(const Stat&) const = default;
};

struct Id {
  std::string scheme;
  std::string id;
  bool operator==(const Id&) const = default;
};

enum Perm : int32_t {
  kPermRead = 1,
  kPermWrite = 2,
  kPermCreate = 4,
  kPermDelete = 8,
  kPermAdmin = 16,
  kPermAll = 31,
};

struct Acl {
  int32_t perms = kPermAll;
  Id id;
  bool operator==(const Acl&) const = default;
};

// "user:" + Base64(SHA-1("user:password")), the server's digest identity.
std::string DigestId(std::string_view user, std::string_view password);
// One entry granting every permission to the digest identity of user.
Acl DigestAcl(std::string_view user, std::string_view password);

enum OpCode : int32_t {
  kOpCreate = 1,
  kOpDelete = 2,
  kOpExists = 3,
  kOpGetData = 4,
  kOpSetData = 5,
  kOpGetChildren = 8,
  kOpPing = 11,
  kOpCloseSession = -11,
  kOpAuth = 100,
  kOpSetWatches = 101,
};

enum SpecialXid : int32_t {
  kXidNotification = -1,
  kXidPing = -2,
  kXidAuth = -4,
  kXidSetWatches = -8,
};

struct ConnectRequest {
  int64_t last_zxid_seen = 0;
  int32_t timeout_ms = 0;
  int64_t session_id = 0;
  std::string passwd;  // empty for a new session: sent as 16 zero bytes
};

struct ConnectResponse {
  int32_t protocol_version = 0;
  int32_t timeout_ms = 0;  // 0: the session is gone
  int64_t session_id = 0;
  std::string passwd;
  bool read_only = false;
};

struct ReplyHeader {
  int32_t xid = 0;
  int64_t zxid = 0;
  int32_t err = 0;
};

struct WatcherEvent {
  int32_t type = 0;
  int32_t state = 0;
  std::string path;
};

// Appends jute primitives to a frame; Finish() fills in the length prefix.
class Writer {
 public:
  Writer();
  void Int(int32_t v);
  void Long(int64_t v);
  void Bool(bool v);
  void Buffer(std::string_view v);
  void String(std::string_view v) { Buffer(v); }
  void Strings(const std::vector<std::string>& v);
  void Acls(const std::vector<Acl>& v);
  std::string Finish() &&;

 private:
  std::string out_;
};

// Reads jute primitives; a read past the end marks the reader failed and
// yields zero values, so callers check ok() once at the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  int32_t Int();
  int64_t Long();
  bool Bool();
  std::string Buffer();  // null (-1) reads as empty
  std::string String() { return Buffer(); }
  std::vector<std::string> Strings();
  Stat ReadStat();
  ReplyHeader ReadReplyHeader();
  WatcherEvent ReadWatcherEvent();
  bool ok() const { return ok_; }
  size_t remaining() const { return in_.size() - pos_; }

 private:
  bool Take(size_t n);
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Byte offset of the xid in every request frame, so that a frame encoded by
// the caller gets its xid when it is sent.
inline constexpr size_t kXidOffset = 4;
void PatchXid(std::string& frame, int32_t xid);

std::string ConnectFrame(const ConnectRequest& req);
std::optional<ConnectResponse> ParseConnectResponse(std::string_view payload);

std::string PingFrame();
std::string CloseFrame(int32_t xid);
std::string AuthFrame(std::string_view scheme, std::string_view cred);
std::string CreateFrame(int32_t xid, std::string_view path, std::string_view data,
                        const std::vector<Acl>& acl, int32_t flags);
std::string DeleteFrame(int32_t xid, std::string_view path, int32_t version);
// exists, getData and getChildren share one body: path and watch flag.
std::string PathWatchFrame(int32_t xid, OpCode op, std::string_view path, bool watch);
std::string SetDataFrame(int32_t xid, std::string_view path, std::string_view data,
                         int32_t version);
std::string SetWatchesFrame(int64_t relative_zxid, const std::vector<std::string>& data,
                            const std::vector<std::string>& exist,
                            const std::vector<std::string>& child);

}  // namespace zkclient
