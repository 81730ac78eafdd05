/*
 * Runs a small blocking HTTP server for tests, with one thread that accepts and one more per
 * connection. A connection thread reads a request, records it, picks the reply for its path and
 * writes the bytes itself, which lets a reply be cut, slow or endless. Tests set replies and read
 * records while those threads run, so one mutex guards the shared state and one condition variable
 * announces new records and the stop. Stop ends and joins the threads before that state is
 * destroyed. The remaining code gives an agent its default replies, and copies or signs
 * certificate files.
 */
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "testing/fakepeer/fakepeer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "testing/testenv/testenv.h"

namespace fakepeer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A status Beast has no phrase for gives an empty reason, so 299 goes out as "HTTP/1.1 299 " with
// nothing after the space.
std::string_view StandardReason(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  std::string_view v(r.data(), r.size());
  return v == "<unknown-status>" ? std::string_view() : v;
}

std::string SubjectOf(SSL* ssl) {
  // The get0 call lends the certificate without adding a reference, so it must not be freed here.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return "";
  BIO* mem = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(mem, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  // `data` points into the BIO's own memory, so the text is copied out before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(mem);
  return out;
}

std::string PathOf(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

// A missing header and one with an empty value both give ""; HasHeader tells them apart.
std::string Received::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The lengths are compared first: strncasecmp over k.size() bytes would otherwise take a
    // prefix for a match or read past the end of `name`.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

bool Received::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() &&
           strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
}

Reply Reply::Json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

struct Server::Impl {
  Options opts;
  asio::io_context io;
  // Set only for TLS; Connection decides by it whether to do a handshake.
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor{io};
  // Kept apart from the acceptor so that Stop can shut the socket down while the accept thread is
  // blocked inside the acceptor.
  int listen_fd = -1;
  int port = 0;
  std::thread accept_thread;

  // Guards the fields below it. Those above are filled in before the accept thread starts and are
  // then read without the lock.
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // records and the stop flag
  bool stopping = false;
  // For one path a queued reply in `pushed` comes first, then `fixed`, then `scripts`. The two On
  // overloads keep a path in only one of the last two.
  std::map<std::string, Script> scripts;
  std::map<std::string, Reply> fixed;
  std::map<std::string, std::deque<Reply>> pushed;
  std::vector<Received> received;
  int connections = 0;
  int handshakes = 0;
  // A thread stays here until JoinEnded or Stop joins it; destroying a std::thread that is still
  // joinable would end the process.
  std::vector<std::thread> conn_threads;
  // Connections whose thread has ended but was not joined yet: joined at
  // the next accept, so that a long run does not keep every ended thread's
  // stack (a benchmark opens one connection per request).
  std::vector<std::thread::id> ended;
  std::vector<int> conn_fds;  // open connections, for Stop

  // The answer of a request whose header has arrived, when it must be known
  // before the body is read: a pushed or fixed reply that drops the body.
  std::optional<Reply> EarlyDrop(const std::string& path) {
    std::lock_guard g(mu);
    auto q = pushed.find(path);
    if (q != pushed.end() && !q->second.empty()) {
      // The queue's front is this request's answer even when it drops nothing: it is left for Pick
      // to take, and the fixed reply is not looked at.
      if (!q->second.front().drop_before_body) return std::nullopt;
      Reply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    auto f = fixed.find(path);
    if (f != fixed.end() && f->second.drop_before_body) return f->second;
    return std::nullopt;
  }

  Reply Pick(const Received& req) {
    std::string path = PathOf(req.target);
    // The script is copied under the lock and called after it is released. It may then call On,
    // Push or Requests, which lock the same mutex, and a concurrent On may replace it while it
    // runs.
    Script script;
    {
      std::lock_guard g(mu);
      auto q = pushed.find(path);
      if (q != pushed.end() && !q->second.empty()) {
        Reply r = std::move(q->second.front());
        q->second.pop_front();
        return r;
      }
      auto f = fixed.find(path);
      if (f != fixed.end()) return f->second;
      auto s = scripts.find(path);
      if (s != scripts.end()) script = s->second;
    }
    if (script) return script(req);
    Reply r;
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "404 page not found\n";
    return r;
  }

  // Waits `d` (forever when nullopt); false when the server stops first.
  bool Pause(std::optional<std::chrono::milliseconds> d) {
    std::unique_lock lk(mu);
    if (!d) {
      cv.wait(lk, [&] { return stopping; });
      return false;
    }
    // wait_for returns the predicate's value, so a stop during the wait gives false, and a wake-up
    // for a new record just goes on waiting.
    return !cv.wait_for(lk, *d, [&] { return stopping; });
  }

  template <class Stream>
  bool WriteAll(Stream& s, std::string_view bytes) {
    beast::error_code ec;
    asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Serves requests on one connection until it closes; true when the reply
  // asked to close it.
  template <class Stream>
  void Serve(Stream& s, int conn, const std::string& subject) {
    // Lives as long as the connection: bytes read past the end of one request stay here for the
    // next one, while each request needs a fresh parser.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Beast's own request limits, 1 MB of body and 8 KB of header, would refuse large test
      // requests.
      parser.body_limit(std::uint64_t{1} << 40);
      parser.header_limit(1u << 20);
      beast::error_code ec;
      http::read_header(s, buf, parser, ec);
      if (ec) return;
      Received req;
      {
        const auto& h = parser.get();
        req.method = std::string(h.method_string());
        req.target = std::string(h.target());
        for (const auto& f : h)
          req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      req.connection = conn;
      req.client_subject = subject;
      // The request is recorded with an empty body, and returning closes the connection with the
      // body unread. Scripts have no part in this, since they are given the whole request.
      if (EarlyDrop(PathOf(req.target))) {
        Record(std::move(req));
        return;
      }
      // Continues with the same parser, which already holds the header, and reads only the body.
      http::read(s, buf, parser, ec);
      if (ec) return;
      req.body = parser.get().body();
      bool keep = parser.get().keep_alive();
      // Recorded before the reply is picked, so WaitFor also counts a request whose reply hangs or
      // is delayed, and a script finds its own request in Requests().
      Record(req);
      Reply reply = Pick(req);
      if (reply.hang) {
        Pause(std::nullopt);
        return;
      }
      if (reply.delay.count() > 0 && !Pause(reply.delay)) return;
      std::string_view reason = reply.reason.empty() ? StandardReason(reply.status) : reply.reason;
      // A custom status line replaces the version, status and reason together; the CRLF is added
      // below in both cases.
      std::string head = reply.status_line.empty() ? "HTTP/1.1 " + std::to_string(reply.status) +
                                                         " " + std::string(reason)
                                                   : reply.status_line;
      head += "\r\n";
      for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      // Closes when the reply asks for it or when the client's version and Connection header do
      // not allow another request.
      bool close = reply.close || !keep;
      if (close) head += "Connection: close\r\n";
      if (reply.mode == Reply::Body::kEndless) {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        if (!WriteAll(s, head)) return;
        // The chunk size is hexadecimal: 4000 announces 0x4000, or 16384, bytes. The terminating
        // zero-size chunk is never sent, so the client keeps waiting for more.
        std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
        for (;;) {
          {
            std::lock_guard g(mu);
            if (stopping) return;
          }
          if (!WriteAll(s, chunk)) return;
        }
      }
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      // The header announces the full length: body "hello" with cut_after 2 sends "Content-Length:
      // 5" and "he", and then the connection closes.
      if (reply.mode == Reply::Body::kCut) {
        WriteAll(s, head + reply.body.substr(0, std::min(reply.cut_after, reply.body.size())));
        return;
      }
      if (reply.mode == Reply::Body::kSlow) {
        if (!WriteAll(s, head)) return;
        // Ten bytes with slow_piece 4 go out as 4, 4 and 2, with a pause after the first two
        // pieces and none after the last.
        for (size_t at = 0; at < reply.body.size(); at += reply.slow_piece) {
          if (!WriteAll(s, std::string_view(reply.body).substr(at, reply.slow_piece))) return;
          if (at + reply.slow_piece < reply.body.size() && !Pause(reply.slow_pause)) return;
        }
      } else if (!WriteAll(s, head + reply.body)) {
        return;
      }
      if (close) return;
    }
  }

  void Record(Received req) {
    std::lock_guard g(mu);
    received.push_back(std::move(req));
    cv.notify_all();
  }

  void Connection(tcp::socket sock, int conn) {
    // Moving the socket does not change its descriptor, so this is the number AcceptLoop put into
    // conn_fds.
    int fd = sock.native_handle();
    if (!ssl) {
      Serve(sock, conn, "");
    } else {
      // The stream only refers to `sock`, which therefore has to outlive it and is closed further
      // down.
      asio::ssl::stream<tcp::socket&> tls(sock, *ssl);
      beast::error_code ec;
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        {
          std::lock_guard g(mu);
          ++handshakes;
        }
        // The subject is read once, after the handshake, and then copied into each request of this
        // connection.
        Serve(tls, conn, SubjectOf(tls.native_handle()));
        // close_notify without waiting for the peer's
        SSL_shutdown(tls.native_handle());
      }
    }
    {
      std::lock_guard g(mu);
      // The descriptor is taken off the list and closed under one lock. Otherwise the system could
      // give the number to another file, and Stop would shut that one down.
      conn_fds.erase(std::remove(conn_fds.begin(), conn_fds.end(), fd), conn_fds.end());
      beast::error_code ec;
      sock.close(ec);
    }
  }

  // Under mu. An ended thread only has to return once it has noted itself.
  void JoinEnded() {
    for (std::thread::id id : ended) {
      auto it = std::find_if(conn_threads.begin(), conn_threads.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it == conn_threads.end()) continue;
      // Joining with mu held cannot deadlock: the thread added its id to `ended` while holding mu,
      // and it needs the lock no more after releasing it.
      it->join();
      conn_threads.erase(it);
    }
    ended.clear();
  }

  void AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      // Held from the stop check until the thread is stored. Stop thus either finds the new
      // descriptor in conn_fds or has set the flag first, and then the socket closes on return.
      std::lock_guard g(mu);
      if (stopping) return;
      if (ec) continue;
      int conn = ++connections;
      conn_fds.push_back(sock.native_handle());
      JoinEnded();
      conn_threads.emplace_back([this, conn, s = std::move(sock)]() mutable {
        Connection(std::move(s), conn);
        // Waits until AcceptLoop has stored this thread in conn_threads, however short the
        // connection was, so JoinEnded can find the id.
        std::lock_guard e(mu);
        ended.push_back(std::this_thread::get_id());
      });
    }
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opts = std::move(options);
  if (m.opts.tls) {
    m.ssl.emplace(asio::ssl::context::tls_server);
    m.ssl->use_certificate_chain_file(m.opts.cert_file);
    m.ssl->use_private_key_file(m.opts.key_file, asio::ssl::context::pem);
    SSL_CTX* ctx = m.ssl->native_handle();
    static const unsigned char kSid[] = "fakepeer";
    // With client certificates in use, OpenSSL fails the handshake of a client that resumes a
    // session unless a session id context is set.
    SSL_CTX_set_session_id_context(ctx, kSid, sizeof kSid - 1);
    if (!m.opts.client_ca_file.empty()) {
      m.ssl->load_verify_file(m.opts.client_ca_file);
      // Without the second flag a client that sends no certificate would still be let in.
      m.ssl->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
    if (m.opts.max_tls_version != 0) SSL_CTX_set_max_proto_version(ctx, m.opts.max_tls_version);
  }
  auto addr = asio::ip::make_address(m.opts.address);
  tcp::endpoint ep(addr, m.opts.port);
  m.acceptor.open(ep.protocol());
  // Allows binding a fixed port again while old connections to it are still in TIME_WAIT.
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  // Read back after bind, because port 0 makes the system choose one.
  m.port = m.acceptor.local_endpoint().port();
  m.listen_fd = m.acceptor.native_handle();
  // Started last: the steps above can throw, and no thread is running then. Clients may connect
  // from listen() on, since the system queues them.
  m.accept_thread = std::thread([this] { impl_->AcceptLoop(); });
}

Server::~Server() { Stop(); }

void Server::Stop() {
  Impl& m = *impl_;
  std::vector<std::thread> threads;
  {
    std::lock_guard g(m.mu);
    // A later call returns here, which lets a test call Stop itself before the destructor does.
    if (m.stopping) return;
    m.stopping = true;
    m.cv.notify_all();
    ::shutdown(m.listen_fd, SHUT_RDWR);
    // Shutting down wakes threads blocked in a read or write but keeps the descriptors open;
    // closing them is left to their owners.
    for (int fd : m.conn_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first, so that no connection thread can be added after the list is taken below.
  if (m.accept_thread.joinable()) m.accept_thread.join();
  {
    std::lock_guard g(m.mu);
    threads = std::move(m.conn_threads);
  }
  // Joined without mu, since each connection thread locks it once more on its way out.
  for (auto& t : threads) t.join();
  beast::error_code ec;
  m.acceptor.close(ec);
}

int Server::Port() const { return impl_->port; }

std::string Server::Host() const {
  const std::string& a = impl_->opts.address;
  // An IPv6 address needs brackets to set it off from the port: "::1" becomes "[::1]:8080".
  std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  return host + ":" + std::to_string(impl_->port);
}

std::string Server::URL() const { return (impl_->opts.tls ? "https://" : "http://") + Host(); }

void Server::On(std::string path, Reply reply) {
  std::lock_guard g(impl_->mu);
  // Pick looks at `fixed` before `scripts`, so clearing the other map makes the latest On count.
  // Replies already pushed stay queued.
  impl_->scripts.erase(path);
  impl_->fixed[std::move(path)] = std::move(reply);
}

void Server::On(std::string path, Script script) {
  std::lock_guard g(impl_->mu);
  impl_->fixed.erase(path);
  impl_->scripts[std::move(path)] = std::move(script);
}

void Server::Push(std::string path, Reply reply) {
  std::lock_guard g(impl_->mu);
  impl_->pushed[std::move(path)].push_back(std::move(reply));
}

std::vector<Received> Server::Requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->received;
}

bool Server::WaitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->received.size() >= n; });
}

int Server::Connections() const {
  std::lock_guard g(impl_->mu);
  return impl_->connections;
}

int Server::Handshakes() const {
  std::lock_guard g(impl_->mu);
  return impl_->handshakes;
}

void Server::ClearRecords() {
  std::lock_guard g(impl_->mu);
  impl_->received.clear();
  // Later connections are numbered from 1 again, while one still open goes on recording under its
  // old number.
  impl_->connections = 0;
  impl_->handshakes = 0;
}

PKI TestPKI() {
  const testenv::Env* e = testenv::Get();
  // Callers recognise the missing PKI by the empty `ca`.
  if (e == nullptr) return {};
  PKI p;
  p.ca = e->TlsCa();
  p.ca_key = (std::filesystem::path(p.ca).parent_path() / "ca.key").string();
  p.server_cert = e->TlsServerCert();
  p.server_key = e->TlsServerKey();
  p.client_cert = e->TlsClientCert();
  p.client_key = e->TlsClientKey();
  return p;
}

namespace {

Options AgentOptions(const FakeAgent::Options& o) {
  PKI pki = TestPKI();
  Options s;
  s.address = o.address;
  s.port = o.port;
  s.tls = o.tls;
  if (o.tls) {
    // Needed even when the caller brings its own certificate, because the test CA checks the
    // clients. A plain agent works without the PKI.
    if (pki.ca.empty()) throw std::runtime_error("fakepeer: the test PKI is not there");
    s.cert_file = o.cert_file.empty() ? pki.server_cert : o.cert_file;
    s.key_file = o.key_file.empty() ? pki.server_key : o.key_file;
    s.client_ca_file = pki.ca;
    s.max_tls_version = o.max_tls_version;
  }
  return s;
}

// The runId of a status request, as text; "0" when there is none.
std::string RunIdOf(std::string_view body) {
  // A plain text search, not a JSON parse: {"runId": 42} gives "42", while a quoted or negative
  // value gives "0". Keeping the digits as text avoids any overflow.
  size_t k = body.find("\"runId\"");
  if (k == std::string_view::npos) return "0";
  size_t at = body.find(':', k);
  if (at == std::string_view::npos) return "0";
  ++at;
  while (at < body.size() && body[at] == ' ') ++at;
  size_t end = at;
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  return end > at ? std::string(body.substr(at, end - at)) : "0";
}

}  // namespace

FakeAgent::FakeAgent() : FakeAgent(Options{}) {}

FakeAgent::FakeAgent(Options options) : server_(AgentOptions(options)) {
  Reply empty;
  server_.On(std::string(kVolumes), Reply::Json(R"({"volumes":[]})"));
  server_.On(std::string(kTiers), Reply::Json(R"({"volumeExists":true,"secVolName":""})"));
  // A script rather than a fixed reply, because the answer repeats the runId of each request.
  server_.On(std::string(kRunStatus), Script([](const Received& r) {
               return Reply::Json(R"({"runId":)" + RunIdOf(r.body) + R"(,"status":"running"})");
             }));
  server_.On(std::string(kFileStatus), Reply::Json(R"({"modified":false})"));
  for (std::string_view p : {kJobs, kYBRMigration, kStopJob, kFileStatusV2, kUpdateAgentConfig,
                             kRemoveCBV, kPingEpoch}) {
    server_.On(std::string(p), empty);
  }
}

void WriteCertsDir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  PKI pki = TestPKI();
  if (pki.ca.empty()) throw std::runtime_error("fakepeer: the test PKI is not there");
  fs::create_directories(dir / "certs/rootCAs");
  auto copy = [](const std::string& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };
  copy(pki.ca, dir / "certs/rootCAs/SSCert.pem");
  // Despite the file names, these two receive the client's certificate and key, the pair to
  // present to a server that asks for one.
  copy(pki.client_cert, dir / "certs/servercert.pem");
  copy(pki.client_key, dir / "certs/serverkey.pem");
}

namespace {

struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer>;
using CertPtr = std::unique_ptr<X509, Freer>;

[[noreturn]] void Fail(const std::string& what) {
  // Errors left in the thread's OpenSSL queue could be taken for the failure of a later, unrelated
  // call.
  ERR_clear_error();
  throw std::runtime_error("fakepeer: " + what);
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. X509_add_ext stores a copy, so the original is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                 const std::vector<std::string>& sans) {
  CertPtr cert(X509_new());
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so 0xF3 becomes 0x73 and the encoded integer needs no extra zero byte to
  // stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a clock slightly behind still accepts it, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself as issuer and is signed with its own key. Its
  // subject must already be set, as it is copied here.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string joined;
    for (const auto& s : sans) joined += (joined.empty() ? "" : ",") + s;
    if (!joined.empty()) AddExt(cert.get(), signer, NID_subject_alt_name, joined);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    Fail("signing " + cn);
  }
  return cert;
}

// `write` must return 1 for success, as the PEM_write_bio functions do. The BIO is freed on
// return, which closes the file.
template <class F>
void WritePEM(const std::filesystem::path& file, F&& write) {
  std::unique_ptr<BIO, Freer> bio(BIO_new_file(file.c_str(), "w"));
  if (!bio || write(bio.get()) != 1) Fail("writing " + file.string());
}

}  // namespace

Leaf MintLeaf(const std::filesystem::path& dir, const std::vector<std::string>& sans,
              bool unknown_ca) {
  // Numbers the files across all calls in the process, so several leaves can share one directory.
  static std::atomic<int> n{0};
  std::filesystem::create_directories(dir);
  KeyPtr ca_key;
  CertPtr ca_cert;
  if (unknown_ca) {
    // This CA lives only for the call and its certificate is not saved, so clients have nothing to
    // trust it by. This branch works without the test PKI.
    ca_key.reset(EVP_EC_gen("P-256"));
    if (!ca_key) Fail("CA key");
    ca_cert = MakeCert(ca_key.get(), "Unknown Test CA", nullptr, nullptr, true, {});
  } else {
    PKI pki = TestPKI();
    if (pki.ca.empty()) Fail("the test PKI is not there");
    std::unique_ptr<BIO, Freer> kb(BIO_new_file(pki.ca_key.c_str(), "r"));
    std::unique_ptr<BIO, Freer> cb(BIO_new_file(pki.ca.c_str(), "r"));
    if (!kb || !cb) Fail("reading the test CA");
    ca_key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    ca_cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!ca_key || !ca_cert) Fail("parsing the test CA");
  }
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("leaf key");
  CertPtr cert = MakeCert(key.get(), "fakepeer", ca_cert.get(), ca_key.get(), false, sans);
  int i = n++;
  Leaf leaf{(dir / ("leaf" + std::to_string(i) + ".pem")).string(),
            (dir / ("leaf" + std::to_string(i) + ".key")).string()};
  WritePEM(leaf.cert_file, [&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  WritePEM(leaf.key_file, [&](BIO* b) {
    // No cipher is given, so the key is written unencrypted and loads without a password.
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return leaf;
}

}  // namespace fakepeer
