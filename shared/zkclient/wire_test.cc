/*
 * Pins the wire format from both sides: encoders are compared with fixed hex, and the Reader is
 * fed hand-built bytes, both whole and damaged. Hex and Unhex let the expected bytes be written as
 * spaced groups, one for each field or so. A Reader keeps only a view, so the tests hold its input
 * in a named string that outlives it.
 */
#include "shared/zkclient/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace zkclient {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // Unsigned, so a byte of 0x80 or more cannot give a negative index into kDigits.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Drops spaces, then turns each pair of digits into a byte; an odd digit at the end is ignored.
// The result may contain NUL bytes, so it has to stay a std::string.
std::string Unhex(std::string hex) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact.push_back(c);
  }
  std::string out;
  for (size_t i = 0; i + 1 < compact.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(compact.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Counts bytes, not digits: Zeros(16) is 32 characters.
std::string Zeros(int n) { return std::string(2 * n, '0'); }

// Frames the server is known to accept, byte for byte.
TEST(WireTest, RequestFramesMatchKnownGoodBytes) {
  // Only the timeout is set, so the frame shows the new-session form: 4000 is 0xfa0, the empty
  // password goes out as 16 zero bytes, and the length is 0x2d = 45.
  ConnectRequest connect;
  connect.timeout_ms = 4000;
  Acl acl{kPermAll, Id{"digest", "u:x"}};
  struct Case {
    const char* name;
    std::string frame;
    std::string hex;
  } cases[] = {
      {"connect", ConnectFrame(connect),
       "0000002d 00000000 0000000000000000 00000fa0 0000000000000000 00000010" + Zeros(16) + "00"},
      {"ping", PingFrame(), "00000008 fffffffe 0000000b"},
      {"addauth", AuthFrame("digest", "u:p"),
       "0000001d fffffffc 00000064 00000000 00000006 646967657374 00000003 753a70"},
      {"getData", PathWatchFrame(0, kOpGetData, "/a", true),
       "0000000f 00000000 00000004 00000002 2f61 01"},
      {"exists", PathWatchFrame(3, kOpExists, "/a", false),
       "0000000f 00000003 00000003 00000002 2f61 00"},
      {"getChildren", PathWatchFrame(3, kOpGetChildren, "/a", true),
       "0000000f 00000003 00000008 00000002 2f61 01"},
      {"create", CreateFrame(6, "/a", "hi", {acl}, 0),
       "00000031 00000006 00000001 00000002 2f61 00000002 6869 00000001 0000001f 00000006 "
       "646967657374 00000003 753a78 00000000"},
      {"setData", SetDataFrame(9, "/a", "", -1),
       "00000016 00000009 00000005 00000002 2f61 00000000 ffffffff"},
      {"delete", DeleteFrame(9, "/a", 7), "00000012 00000009 00000002 00000002 2f61 00000007"},
      {"setWatches", SetWatchesFrame(0x10, {"/a"}, {}, {}),
       "00000022 fffffff8 00000065 0000000000000010 00000001 00000002 2f61 00000000 00000000"},
      {"closeSession", CloseFrame(7), "00000008 00000007 fffffff5"},
  };
  // The expected text goes through Unhex and Hex to lose its spaces, and a mismatch then prints as
  // readable hex on both sides.
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.frame), Hex(Unhex(c.hex))) << c.name;
  }
}

TEST(WireTest, ReconnectCarriesSessionAndPatchedXid) {
  // Each number differs from the others, so two swapped fields would show.
  ConnectRequest req{.last_zxid_seen = 0x1122,
                     .timeout_ms = 1000,
                     .session_id = 0x0abc,
                     .passwd = std::string(16, '\x5a')};
  std::string f = ConnectFrame(req);
  // 45 bytes of payload and the 4-byte prefix, which the Reader below skips.
  ASSERT_EQ(f.size(), 49u);
  Reader r(std::string_view(f).substr(4));
  EXPECT_EQ(r.Int(), 0);
  EXPECT_EQ(r.Long(), 0x1122);
  EXPECT_EQ(r.Int(), 1000);
  EXPECT_EQ(r.Long(), 0x0abc);
  EXPECT_EQ(r.Buffer(), std::string(16, '\x5a'));
  EXPECT_FALSE(r.Bool());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);

  std::string get = PathWatchFrame(0, kOpGetData, "/a", true);
  // This xid is 0x80000001, with the highest and lowest bits set, so both byte order and sign are
  // tested. The length before it and the opcode after it must stay as they were.
  PatchXid(get, -2147483647);
  EXPECT_EQ(Hex(get), Hex(Unhex("0000000f 80000001 00000004 00000002 2f61 01")));
}

TEST(WireTest, ConnectResponseWithAndWithoutReadOnlyByte) {
  // Ends right after the password, 36 bytes in, so read_only must keep its default. The next case
  // appends the one byte that sets it.
  std::string body = Unhex("00000000 00000fa0 0102030405060708 00000010") + std::string(16, '\x01');
  auto resp = ParseConnectResponse(body);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->timeout_ms, 4000);
  EXPECT_EQ(resp->session_id, 0x0102030405060708);
  EXPECT_EQ(resp->passwd, std::string(16, '\x01'));
  EXPECT_FALSE(resp->read_only);

  auto ro = ParseConnectResponse(body + std::string(1, '\x01'));
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->read_only);

  // Expired: timeout 0 and an all-zero password.
  auto expired = ParseConnectResponse(Unhex("00000000 00000000 0000000000000000 00000010") +
                                      std::string(16, '\0') + std::string(1, '\0'));
  // An expired session still parses; callers have to tell it by the zero timeout, not by a missing
  // result.
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->timeout_ms, 0);

  // The 16-byte error frame a read-only server may send is no response.
  EXPECT_FALSE(ParseConnectResponse(Unhex("00000000 0000000000000000 ffffff89")));
}

TEST(WireTest, ReplyHeaderStatAndData) {
  // A getData reply as the server lays it out: 16 bytes of header, the length-prefixed data, then
  // the Stat.
  std::string frame = Unhex("00000005 0000000000000042 00000000") + Unhex("00000002") + "hi";
  Writer stat_bytes;  // a Stat with every field distinct
  for (int64_t v : {1, 2, 3, 4}) stat_bytes.Long(v);
  for (int32_t v : {5, 6, 7}) stat_bytes.Int(v);
  stat_bytes.Long(8);
  for (int32_t v : {9, 10}) stat_bytes.Int(v);
  stat_bytes.Long(11);
  // The Writer is used only to encode the fields, so its own length prefix is cut off before they
  // join the reply.
  frame += std::move(stat_bytes).Finish().substr(4);

  Reader r(frame);
  ReplyHeader h = r.ReadReplyHeader();
  EXPECT_EQ(h.xid, 5);
  EXPECT_EQ(h.zxid, 0x42);
  EXPECT_EQ(h.err, 0);
  EXPECT_EQ(r.Buffer(), "hi");
  Stat s = r.ReadStat();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  // Stat is filled in declaration order, so 1 to 11 land in the fields in the same order as they
  // were written; a ReadStat that swapped two of them would fail here.
  EXPECT_EQ(s, (Stat{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(WireTest, WatchEventAndChildren) {
  // A notification is an ordinary reply header with xid -1, followed by the type, state and path
  // of the event.
  std::string ev_bytes =
      Unhex("ffffffff ffffffffffffffff 00000000 00000003 00000003 00000004") + "/a/b";
  Reader ev(ev_bytes);
  ReplyHeader h = ev.ReadReplyHeader();
  WatcherEvent e = ev.ReadWatcherEvent();
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(h.xid, kXidNotification);
  EXPECT_EQ(e.type, 3);
  EXPECT_EQ(e.state, 3);
  EXPECT_EQ(e.path, "/a/b");

  std::string kid_bytes = Unhex("00000002 00000001") + "x" + Unhex("00000002") + "yz";
  Reader kids(kid_bytes);
  EXPECT_EQ(kids.Strings(), (std::vector<std::string>{"x", "yz"}));
  EXPECT_TRUE(kids.ok());
}

// A truncated or corrupt frame must fail the reader, never read past the end.
TEST(WireTest, MalformedInputFailsTheReader) {
  // The count 0x7fffffff fails at once, as only 5 bytes follow and 5 / 4 allows one element. The
  // truncated child passes that check, 11 / 4 = 2, and fails later, when its second string claims
  // 5 bytes and 2 are left; the first string must then be dropped as well. The Stat of 67 bytes is
  // one short, so only its last field fails.
  struct Case {
    const char* name;
    std::string bytes;
    int what;  // 0 buffer, 1 strings, 2 stat
  } cases[] = {
      {"buffer longer than frame", Unhex("00000010 6869"), 0},
      {"negative buffer length", Unhex("fffffffe"), 0},
      {"short length", Unhex("0000"), 0},
      {"huge child count", Unhex("7fffffff 00000001") + "x", 1},
      {"child truncated", Unhex("00000002 00000001") + "x" + Unhex("00000005") + "ab", 1},
      {"short stat", std::string(67, '\0'), 2},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    if (c.what == 0) {
      r.Buffer();
    } else if (c.what == 1) {
      EXPECT_TRUE(r.Strings().empty()) << c.name;
    } else {
      r.ReadStat();
    }
    EXPECT_FALSE(r.ok()) << c.name;
  }
  // The contrast to the cases above: a length of -1 is a legal null, so the reader stays ok.
  const std::string null_bytes = Unhex("ffffffff");
  Reader null_buffer(null_bytes);
  EXPECT_EQ(null_buffer.Buffer(), "");
  EXPECT_TRUE(null_buffer.ok());
}

// The literal fixes the separator, the hash and the Base64 padding together. The permissions add
// up as 1 + 2 + 4 + 8 + 16 = 31.
TEST(WireTest, DigestIdentity) {
  EXPECT_EQ(DigestId("probeuser", "probe-secret"), "probeuser:XJ61+ySxUdWdLSK4GwvFH0JD/n4=");
  Acl acl = DigestAcl("probeuser", "probe-secret");
  EXPECT_EQ(acl.perms, 31);
  EXPECT_EQ(acl.id.scheme, "digest");
  EXPECT_EQ(acl.id.id, "probeuser:XJ61+ySxUdWdLSK4GwvFH0JD/n4=");
}

}  // namespace
}  // namespace zkclient
