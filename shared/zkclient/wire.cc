/*
 * Encodes requests into length-prefixed frames and decodes reply payloads. A Writer starts with
 * room for the length, the frame functions append fields in wire order, and Finish fills the
 * length in. A Reader walks a view of the payload the other way and remembers the first failure,
 * so parsers read a whole record and check once. Field order is the protocol here: nothing in the
 * bytes names a field, so reordering two calls changes the meaning without an error.
 */
#include "shared/zkclient/wire.h"

#include <openssl/evp.h>

#include <cstring>

namespace zkclient {
namespace {

constexpr size_t kPasswdLen = 16;

// Writes the lowest `bytes` bytes of v, highest first: 4000 in 4 bytes becomes 00 00 0f a0.
void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The cast to unsigned char matters where char is signed: a byte of 0xff would otherwise widen to
// all ones and overwrite the bytes already gathered. The caller must have checked that the bytes
// are there.
uint64_t GetBE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Starts the header that every request but connect carries. The xid lands right behind the
// reserved length, which is the place PatchXid overwrites.
Writer Request(int32_t xid, int32_t op) {
  Writer w;
  w.Int(xid);
  w.Int(op);
  return w;
}

}  // namespace

std::string DigestId(std::string_view user, std::string_view password) {
  std::string plain;
  plain.append(user).append(":").append(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(plain.data(), plain.size(), md, &md_len, EVP_sha1(), nullptr);
  // Base64 turns each 3 bytes, rounded up, into 4 characters, and EVP_EncodeBlock adds a NUL,
  // hence the + 1. The 20 bytes of SHA-1 give n = 28, which leaves the NUL out.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(md_len));
  std::string id(user);
  id.append(":").append(reinterpret_cast<const char*>(b64), n);
  return id;
}

Acl DigestAcl(std::string_view user, std::string_view password) {
  return Acl{kPermAll, Id{"digest", DigestId(user, password)}};
}

// Holds the place of the length prefix until Finish knows it.
Writer::Writer() { out_.assign(4, '\0'); }

// Going through the unsigned type keeps the two's complement bits, so -2 is sent as ff ff ff fe.
void Writer::Int(int32_t v) { PutBE(out_, static_cast<uint32_t>(v), 4); }
void Writer::Long(int64_t v) { PutBE(out_, static_cast<uint64_t>(v), 8); }
void Writer::Bool(bool v) { out_.push_back(v ? 1 : 0); }

void Writer::Buffer(std::string_view v) {
  Int(static_cast<int32_t>(v.size()));
  out_.append(v);
}

void Writer::Strings(const std::vector<std::string>& v) {
  // Never a null vector: the server refuses those.
  Int(static_cast<int32_t>(v.size()));
  for (const auto& s : v) String(s);
}

void Writer::Acls(const std::vector<Acl>& v) {
  Int(static_cast<int32_t>(v.size()));
  for (const auto& a : v) {
    Int(a.perms);
    String(a.id.scheme);
    String(a.id.id);
  }
}

// The prefix doesn't count itself: a ping is 12 bytes long and says 8. The buffer is moved out, so
// the Writer is spent afterwards.
std::string Writer::Finish() && {
  uint32_t n = static_cast<uint32_t>(out_.size() - 4);
  for (int i = 0; i < 4; ++i) out_[i] = static_cast<char>((n >> (8 * (3 - i))) & 0xff);
  return std::move(out_);
}

bool Reader::Take(size_t n) {
  // Subtracting keeps the test free of overflow, which pos_ + n would not; pos_ never passes the
  // end, so the difference cannot wrap. Once ok_ is false, every later read fails too.
  if (!ok_ || in_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

int32_t Reader::Int() {
  if (!Take(4)) return 0;
  auto v = static_cast<int32_t>(static_cast<uint32_t>(GetBE(in_.data() + pos_, 4)));
  pos_ += 4;
  return v;
}

int64_t Reader::Long() {
  if (!Take(8)) return 0;
  auto v = static_cast<int64_t>(GetBE(in_.data() + pos_, 8));
  pos_ += 8;
  return v;
}

bool Reader::Bool() {
  if (!Take(1)) return false;
  return in_[pos_++] != 0;
}

std::string Reader::Buffer() {
  int32_t n = Int();
  if (!ok_ || n == -1) return {};
  // Must come before the cast to size_t, which would turn -2 into a huge length.
  if (n < 0) {
    ok_ = false;
    return {};
  }
  if (!Take(static_cast<size_t>(n))) return {};
  std::string v(in_.substr(pos_, n));
  pos_ += n;
  return v;
}

std::vector<std::string> Reader::Strings() {
  int32_t n = Int();
  std::vector<std::string> v;
  if (!ok_ || n <= 0) {
    // A count of -1 is a null vector and reads as empty without failing; anything lower is
    // corrupt.
    if (n < -1) ok_ = false;
    return v;
  }
  // Each element takes at least its 4-byte length: a count beyond that is
  // a corrupt frame, not a reason to reserve gigabytes.
  if (static_cast<size_t>(n) > remaining() / 4) {
    ok_ = false;
    return v;
  }
  v.reserve(n);
  for (int32_t i = 0; i < n && ok_; ++i) v.push_back(String());
  // Callers get the whole list or none of it, never the elements before the damage.
  if (!ok_) v.clear();
  return v;
}

// Six longs and five ints, 68 bytes in all, in the order the server sends them, with pzxid last.
Stat Reader::ReadStat() {
  Stat s;
  s.czxid = Long();
  s.mzxid = Long();
  s.ctime = Long();
  s.mtime = Long();
  s.version = Int();
  s.cversion = Int();
  s.aversion = Int();
  s.ephemeral_owner = Long();
  s.data_length = Int();
  s.num_children = Int();
  s.pzxid = Long();
  return s;
}

ReplyHeader Reader::ReadReplyHeader() {
  ReplyHeader h;
  h.xid = Int();
  h.zxid = Long();
  h.err = Int();
  return h;
}

WatcherEvent Reader::ReadWatcherEvent() {
  WatcherEvent e;
  e.type = Int();
  e.state = Int();
  e.path = String();
  return e;
}

// The frame must already hold at least 8 bytes. A connect frame has no xid: its protocol version
// sits at this offset, so it must not be patched.
void PatchXid(std::string& frame, int32_t xid) {
  auto v = static_cast<uint32_t>(xid);
  for (int i = 0; i < 4; ++i)
    frame[kXidOffset + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
}

// The handshake has neither xid nor opcode. With a 16-byte password the payload is 4 + 8 + 4 + 8 +
// 20 + 1 = 45 bytes.
std::string ConnectFrame(const ConnectRequest& req) {
  Writer w;
  w.Int(0);  // protocol version
  w.Long(req.last_zxid_seen);
  w.Int(req.timeout_ms);
  w.Long(req.session_id);
  w.Buffer(req.passwd.empty() ? std::string(kPasswdLen, '\0') : req.passwd);
  w.Bool(false);  // read-only not allowed: this client writes
  return std::move(w).Finish();
}

std::optional<ConnectResponse> ParseConnectResponse(std::string_view payload) {
  Reader r(payload);
  ConnectResponse resp;
  resp.protocol_version = r.Int();
  resp.timeout_ms = r.Int();
  resp.session_id = r.Long();
  resp.passwd = r.Buffer();
  if (!r.ok()) return std::nullopt;
  // The read-only byte is optional, as older servers leave it out. It is looked for only after the
  // required fields have been read in full.
  if (r.remaining() > 0) resp.read_only = r.Bool();
  return resp;
}

std::string PingFrame() { return std::move(Request(kXidPing, kOpPing)).Finish(); }

std::string CloseFrame(int32_t xid) { return std::move(Request(xid, kOpCloseSession)).Finish(); }

std::string AuthFrame(std::string_view scheme, std::string_view cred) {
  Writer w = Request(kXidAuth, kOpAuth);
  w.Int(0);
  w.String(scheme);
  w.Buffer(cred);
  return std::move(w).Finish();
}

std::string CreateFrame(int32_t xid, std::string_view path, std::string_view data,
                        const std::vector<Acl>& acl, int32_t flags) {
  Writer w = Request(xid, kOpCreate);
  w.String(path);
  w.Buffer(data);
  w.Acls(acl);
  w.Int(flags);
  return std::move(w).Finish();
}

// ZooKeeper carries out the delete only if the node's version matches; -1 matches any version.
// SetDataFrame follows the same rule.
std::string DeleteFrame(int32_t xid, std::string_view path, int32_t version) {
  Writer w = Request(xid, kOpDelete);
  w.String(path);
  w.Int(version);
  return std::move(w).Finish();
}

std::string PathWatchFrame(int32_t xid, OpCode op, std::string_view path, bool watch) {
  Writer w = Request(xid, op);
  w.String(path);
  w.Bool(watch);
  return std::move(w).Finish();
}

std::string SetDataFrame(int32_t xid, std::string_view path, std::string_view data,
                         int32_t version) {
  Writer w = Request(xid, kOpSetData);
  w.String(path);
  w.Buffer(data);
  w.Int(version);
  return std::move(w).Finish();
}

// The server compares relative_zxid with each node's state, to fire at once the watches whose
// change the client missed while it was away.
std::string SetWatchesFrame(int64_t relative_zxid, const std::vector<std::string>& data,
                            const std::vector<std::string>& exist,
                            const std::vector<std::string>& child) {
  Writer w = Request(kXidSetWatches, kOpSetWatches);
  w.Long(relative_zxid);
  w.Strings(data);
  w.Strings(exist);
  w.Strings(child);
  return std::move(w).Finish();
}

}  // namespace zkclient
