/*
 * Carries out one POST to an agent and turns what goes wrong into a coded error. Do builds the
 * address from the current client, posts the body and, on a transport failure, picks the request's
 * message by the stage that was reached. Failed makes the error from that message and logs it if
 * asked. A reply that did arrive is judged by its status only if the request wants that.
 */
#include "microservices/common/policy/qor2agent/internal/request.h"

#include "microservices/common/policy/qor2agent/client.h"

namespace qor2agent::internal {

namespace {

// A line at `level`, formatted only when it is written.
template <class... A>
void Logf(qlog::Level level, const wyrerr::Err& err, const qlog::Fmt& f, const A&... args) {
  qlog::LogFields l{qlog::kModPolicy, qlog::kOpExecute, err};
  switch (level) {
    case qlog::Level::kError:
      l.Errorf(f, args...);
      break;
    case qlog::Level::kWarn:
      l.Warnf(f, args...);
      break;
    case qlog::Level::kInfo:
      l.Infof(f, args...);
      break;
    default:
      l.Debugf(f, args...);
      break;
  }
}

}  // namespace

void Log(qlog::Level level, std::string_view msg, const wyrerr::Err& err,
         qlog::SourceLocation site) {
  // The text is passed as an argument of "%s", not as the format, so a percent sign in an agent
  // name or reply body is printed as it stands.
  Logf(level, err, qlog::Fmt("%s", site), msg);
}

wyrerr::Err Failed(const wyrerr::ErrorCodeT& code, const Msg& m, const wyrerr::Err& cause,
                   qlog::SourceLocation site) {
  std::string text = m.text;
  // The cause's text is appended with no separator, so the message has to end in its own space.
  if (m.with_cause && cause != nullptr) text += cause->Error();
  if (m.logged) Log(m.level, text, cause, site);
  return wyrerr::New(code, std::move(text), cause);
}

wyrerr::Result<httpclient::Reply> Do(const Request& r) {
  // Holding the shared pointer keeps this client alive until the reply is in, and the address and
  // the POST use the same one even if the current client is replaced meanwhile.
  std::shared_ptr<const AgentClient> client = Current();
  auto base = GetAgentURI(r.host, *client);
  if (!base.ok()) return Failed(wyrerr::ErrContactingAgentFailed, r.build, base.err());
  std::string url = std::move(*base);
  url += r.path;
  // Formatted only when written: the line is at debug, and formatting it
  // on every request cost a tenth of the client's own time.
  if (r.url_line) {
    Logf(*r.url_line, nullptr, "request URL %s, body_length = %d\n", url,
         static_cast<int>(r.body.size()));
  }
  httpclient::Headers headers{{"Content-Type", std::string(r.content_type)}};
  auto reply = client->client->Post(url, headers, r.body, r.post);
  if (!reply.ok()) {
    const httpclient::TransportError* t = httpclient::AsTransport(reply.err());
    // An error that is not a transport error has no stage and is reported as a send failure.
    httpclient::Stage stage = t != nullptr ? t->stage() : httpclient::Stage::kSend;
    switch (stage) {
      case httpclient::Stage::kBuild:
        return Failed(wyrerr::ErrContactingAgentFailed, r.build, reply.err());
      case httpclient::Stage::kSend:
        return Failed(wyrerr::ErrContactingAgentFailed, r.send, reply.err());
      case httpclient::Stage::kRead:
        return Failed(wyrerr::ErrAgentResponseError, r.read, reply.err());
    }
  }
  if (r.judge_status && FailureStatus(reply->status)) {
    if (r.status_line) Log(qlog::Level::kError, r.status_line(reply->status));
    // The reply's body is moved into the error, so it must not be read from the reply after this.
    return wyrerr::NewPeerServiceError(reply->status, std::move(reply->body));
  }
  return reply;
}

}  // namespace qor2agent::internal
