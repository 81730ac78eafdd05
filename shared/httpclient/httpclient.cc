#include "shared/httpclient/httpclient.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "shared/peerturn/peerturn.h"

namespace httpclient {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A peer that closes while a request is written must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

wyrerr::Err Fail(Stage stage, std::string text, bool sent = false) {
  return std::make_shared<const TransportError>(stage, std::move(text), sent);
}

bool ValidHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool IsNamed(const std::string& header, std::string_view name) {
  return header.size() == name.size() && strncasecmp(header.data(), name.data(), name.size()) == 0;
}

// The state of one transfer, seen by the callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const ClientOptions* options = nullptr;
  const PostOptions* post = nullptr;
  Reply reply;
  bool headers_done = false;
  bool over_cap = false;
  bool stopped_at_status = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx too): "HTTP/1.1 200 OK".
    // libcurl has parsed it already; its code holds however the line
    // spaces its parts.
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    t->reply.status = static_cast<int>(code);
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->reply.status_text = std::string(rest);
    t->headers_done = false;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->reply.status >= 100 && t->reply.status < 200 && t->reply.status != 101) {
      return size * n;  // interim; the final status follows
    }
    t->headers_done = true;
    if (t->post->headers_only || (t->post->status_first && t->reply.status != 200)) {
      t->stopped_at_status = true;
      return 0;  // ends the transfer before any of the body is read
    }
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->reply.body.size() + len > t->options->max_reply) {
    t->over_cap = true;
    return 0;
  }
  t->reply.body.append(data, len);
  return len;
}

CURLcode OnSslCtx(CURL*, void* ctx, void* user) {
  const auto* tls = static_cast<const TLS*>(user);
  return tls->Apply(static_cast<SSL_CTX*>(ctx)) == nullptr ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

int RefusePassphrase(char*, int, int, void*) { return 0; }

// Refused before anything is sent: a URL that does not parse, or of
// another scheme than HTTP or HTTPS.
wyrerr::Err CheckURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Fail(Stage::kBuild, "parse \"" + url + "\": invalid URL");
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return Fail(Stage::kBuild, "parse \"" + url + "\": no scheme");
  }
  bool known = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
  curl_free(scheme);
  if (!known) return Fail(Stage::kBuild, "unsupported protocol scheme in \"" + url + "\"");
  return nullptr;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The request's header lines: the caller's, and blanks that keep libcurl's
// own Accept, Expect and form Content-Type off the wire.
wyrerr::Err HeaderList(const Headers& headers, const PostOptions& opts,
                       std::unique_ptr<curl_slist, SlistFree>& list) {
  auto add = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(list.get(), line.c_str());
    if (l == nullptr) return false;
    (void)list.release();
    list.reset(l);
    return true;
  };
  bool has_type = false;
  for (const auto& [name, value] : headers) {
    if (!ValidHeader(name, value)) {
      return Fail(Stage::kBuild, "invalid header field for \"" + name + "\"");
    }
    has_type = has_type || IsNamed(name, "Content-Type");
    // "Name;" sends an empty value where "Name:" would remove the header.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) {
      return Fail(Stage::kBuild, "out of memory");
    }
  }
  if (!add("Accept:") || !add("Expect:") || (!has_type && !add("Content-Type:")) ||
      (opts.close && !add("Connection: close"))) {
    return Fail(Stage::kBuild, "out of memory");
  }
  return nullptr;
}

}  // namespace

const TransportError* AsTransport(const wyrerr::Err& err) {
  return dynamic_cast<const TransportError*>(err.get());
}

wyrerr::Err TLS::Apply(SSL_CTX* ctx) const {
  if (wyrerr::Err err = tlscipher::ApplyConfig(ctx, versions_, false)) return err;
  SSL_CTX_set1_cert_store(ctx, SSL_CTX_get_cert_store(base_.get()));
  X509* cert = SSL_CTX_get0_certificate(base_.get());
  EVP_PKEY* key = SSL_CTX_get0_privatekey(base_.get());
  if (cert != nullptr && key != nullptr) {
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(base_.get(), &chain);
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
        (chain != nullptr && SSL_CTX_set1_chain(ctx, chain) != 1)) {
      return tlscipher::OpenSSLFailure("tls: client certificate");
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return nullptr;
}

wyrerr::Result<std::shared_ptr<const TLS>> MakeTLS(const tlscipher::ClientCertFiles& files,
                                                   const tlscipher::TLSConfig& versions,
                                                   bool require_ca) {
  ERR_clear_error();
  tlscipher::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx == nullptr) return tlscipher::OpenSSLFailure("tls: cannot make a context");
  SSL_CTX_set_default_passwd_cb(ctx.get(), RefusePassphrase);
  if (wyrerr::Err err =
          tlscipher::ConfigureClientContext(ctx.get(), files, {.require_ca = require_ca})) {
    return err;
  }
  auto tls = std::make_shared<TLS>();
  tls->base_ = std::move(ctx);
  tls->versions_ = versions;
  return std::shared_ptr<const TLS>(std::move(tls));
}

// An easy handle, made and set up once, and what it remembers between its
// transfers.
struct Client::Handle {
  explicit Handle(CURL* c) : curl(c) {}
  ~Handle() { curl_easy_cleanup(curl); }  // may still write to errbuf
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURL* const curl;
  // The URL of this handle's last request, which was checked then: the
  // same URL again needs no second parse before libcurl's own.
  std::string checked_url;
  // The header list libcurl holds and what it was built from: most callers
  // send the same headers every time, and building the list took a dozen
  // allocations a request.
  std::unique_ptr<curl_slist, SlistFree> header_list;
  Headers listed;
  bool listed_close = false;
  // Set once; lives as long as the handle, so closing it may still report.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The thread that ran its last transfer: that thread takes it back first.
  std::thread::id last_user;
};

// Idle easy handles, oldest first; Take uses the one the calling thread
// gave back last, else the newest, which holds the warmest connections.
// Kept on one thread, a handle's memory in libcurl and OpenSSL stays in
// that thread's malloc arena: from 8 threads, handles that changed thread
// on most requests had their frees wait on other threads' arena locks
// (a futex call every eight requests). A handle serves one transfer at a
// time. Each one keeps its own connections and, once it has run a
// transfer, libcurl's wake-up socket pair, so the pool keeps at most
// max_idle of them and a reaper closes those left idle for idle_time:
// after a burst the process gets its descriptors back even when no
// request follows.
struct Client::Pool {
  struct Idle {
    Handle* handle;
    std::chrono::steady_clock::time_point since;
  };

  const std::size_t max_idle;
  const std::chrono::milliseconds idle_time;
  std::mutex mu;
  std::condition_variable_any changed;
  std::vector<Idle> idle;       // guarded by mu
  bool reaper_waiting = false;  // guarded by mu: asleep until a handle is given
  std::jthread reaper;          // last: stopped and joined before the rest goes

  Pool(std::size_t max, std::chrono::milliseconds time)
      : max_idle(max), idle_time(time), reaper([this](std::stop_token st) { Reap(st); }) {}

  ~Pool() {
    reaper.request_stop();
    reaper.join();
    for (const Idle& i : idle) delete i.handle;
  }

  // An idle handle, or nullptr: the caller makes a new one.
  Handle* Take() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard g(mu);
    if (idle.empty()) return nullptr;
    auto it = std::find_if(idle.rbegin(), idle.rend(),
                           [&](const Idle& i) { return i.handle->last_user == self; });
    auto at = it == idle.rend() ? idle.end() - 1 : std::prev(it.base());
    Handle* h = at->handle;
    idle.erase(at);
    return h;
  }

  void Give(Handle* h) {
    Handle* surplus = nullptr;
    // Read before the lock, which every request takes twice.
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard g(mu);
      if (max_idle == 0) {
        surplus = h;
      } else {
        if (idle.size() >= max_idle) {
          surplus = idle.front().handle;
          idle.erase(idle.begin());
        }
        idle.push_back({h, now});
        // Only a reaper with nothing to time needs waking; one already
        // timing the oldest handle finds this one when it next wakes. A
        // wake-up on every request cost a context switch per request.
        if (reaper_waiting) {
          reaper_waiting = false;
          changed.notify_all();
        }
      }
    }
    delete surplus;
  }

  void Reap(std::stop_token st) {
    std::unique_lock lk(mu);
    while (!st.stop_requested()) {
      if (idle.empty()) {
        reaper_waiting = true;
        changed.wait(lk, st, [&] { return !idle.empty(); });
        reaper_waiting = false;
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      auto keep = std::find_if(idle.begin(), idle.end(),
                               [&](const Idle& i) { return now - i.since < idle_time; });
      std::vector<Idle> expired(idle.begin(), keep);
      idle.erase(idle.begin(), keep);
      if (!expired.empty()) {
        lk.unlock();  // closing sends TLS close_notify: no lock held across it
        for (const Idle& i : expired) delete i.handle;
        lk.lock();
        continue;
      }
      auto due = idle.front().since + idle_time;
      changed.wait_until(lk, st, due, [] { return false; });
    }
  }
};

Client::Client(ClientOptions options)
    : options_(std::move(options)),
      pool_(std::make_unique<Pool>(options_.max_idle, options_.idle_time)) {
  GlobalInit();
}

Client::~Client() = default;

// The options every request of this client shares. A handle keeps its
// options from one transfer to the next, so these are set once; resetting
// and setting them all again on every request cost as much client time as
// the transfer's own bookkeeping in libcurl.
void Client::SetUp(CURL* h) const {
  // Whole seconds, at least one: libcurl's unit.
  const long idle_seconds = std::max<long>(
      1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options_.idle_time).count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // also when the environment names one
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, idle_seconds);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  // Trust only what the TLS value holds.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.tls) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<TLS*>(options_.tls.get()));
  }
}

wyrerr::Result<Reply> Client::Post(const std::string& url, const Headers& headers,
                                   std::string_view body, const PostOptions& opts) const {
  // A peer may hold the caller for minutes: whoever bounds such waits
  // counts it from here, before a handle or a connection is taken.
  if (!peerturn::Await()) return Fail(Stage::kBuild, "not sent: no turn to wait on a peer");
  // A handle's last URL and headers were checked when they were sent.
  Handle* handle = pool_->Take();
  wyrerr::Err refused;
  const bool new_url = handle == nullptr || handle->checked_url != url;
  if (new_url) refused = CheckURL(url);
  const bool new_headers =
      handle == nullptr || handle->listed_close != opts.close || handle->listed != headers;
  std::unique_ptr<curl_slist, SlistFree> list;
  if (refused == nullptr && new_headers) refused = HeaderList(headers, opts, list);
  if (refused != nullptr) {
    if (handle != nullptr) pool_->Give(handle);
    return refused;
  }
  if (handle == nullptr) {
    CURL* c = curl_easy_init();
    if (c == nullptr) return Fail(Stage::kBuild, "cannot make a transfer");
    handle = new Handle(c);
    SetUp(c);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, handle->errbuf);
  }
  CURL* h = handle->curl;
  handle->last_user = std::this_thread::get_id();
  // What differs between requests; the rest was set once, when the handle
  // was made, and no request changes it.
  if (new_url) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    handle->checked_url = url;
  }
  if (new_headers) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    handle->header_list = std::move(list);
    handle->listed = headers;
    handle->listed_close = opts.close;
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, opts.close ? 1L : 0L);
  }
  handle->errbuf[0] = '\0';

  Transfer t;
  t.handle = h;
  t.options = &options_;
  t.post = &opts;
  // Never a null body: libcurl would read one from stdin.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  long sent = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
  // The handle must not keep pointers into this call's state.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  std::string text;
  if (rc != CURLE_OK && !t.stopped_at_status) {
    text = handle->errbuf[0] != '\0' ? handle->errbuf : curl_easy_strerror(rc);
  }
  pool_->Give(handle);

  if (rc == CURLE_OK) return std::move(t.reply);
  if (t.stopped_at_status) {
    t.reply.body.clear();
    t.reply.body_read = false;
    return std::move(t.reply);
  }
  if (t.over_cap) {
    return Fail(Stage::kRead, "reply body over " + std::to_string(options_.max_reply) + " bytes",
                true);
  }
  // The URL and its scheme were checked above; libcurl gives these codes
  // for the request only before any of it is sent. Afterwards they are its
  // verdict on the reply ("Unsupported response code in HTTP response",
  // "Received HTTP/0.9 when not allowed"): a failure to get an answer.
  if ((rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) && sent == 0) {
    return Fail(Stage::kBuild, text);
  }
  return Fail(t.headers_done ? Stage::kRead : Stage::kSend, text, sent > 0);
}

}  // namespace httpclient
