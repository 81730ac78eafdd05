// The token check of a request (ValidateReqToken, then ValidateAuthorization)
// on a valid HS256 token against what it cannot do without: HMAC-SHA256 of
// the same signing input and a constant-time compare. Prints
// "rest/token speed=..." (HMAC alone / ours: above 1 would be faster).
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <map>
#include <string>

#include "microservices/auth/qjwt/qjwtclient/qjwtclient.h"
#include "microservices/common/api/rest/rest.h"
#include "shared/qlog/qlog.h"

namespace {

// Signs the token and is also what the checker gets through Key, so the two must stay the same
// string. The view from Key stays valid because this string lives as long as the program.
const std::string kKey(32, 'B');
std::string_view Key() { return kKey; }
const std::string kPath = "/api/v1/policy/tiers/get_list";

std::string Hmac(std::string_view input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// A console user's token as the issuer makes them.
const std::string& Token() {
  // Built and signed once, on first use, and shared by both benchmarks. The signature covers the
  // encoded header and payload with the dot between them.
  static const std::string t = [] {
    std::string input =
        qjwt::EncodeSegment(R"({"alg":"HS256","typ":"JWT"})") + "." +
        qjwt::EncodeSegment(
            R"({"exp":4102444800,"iat":1700000000,"roles":"readadmin","sub":"console-user",)"
            R"("type":"uauth"})");
    return input + "." + qjwt::EncodeSegment(Hmac(input));
  }();
  return t;
}

// The Request is built inside the loop, so its construction is part of the time. A refused token
// ends the run with an error, since timing the refusal would give a meaningless figure.
void TokenCheck(benchmark::State& s) {
  httpcore::Request raw;
  raw.method = "POST";
  raw.target = kPath;
  raw.headers = {{"Host", "127.0.0.1:8080"},
                 {"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + Token()}};
  for (auto _ : s) {
    rest::Request r(raw);
    auto claims = qjwtclient::ValidateReqToken(r);
    if (!claims.ok()) {
      s.SkipWithError(claims.err()->Error().c_str());
      break;
    }
    bool ok = qjwtclient::ValidateAuthorization(r.URL(), *claims);
    benchmark::DoNotOptimize(ok);
  }
}

// Everything before the last dot is the input the token's signature was made over. The expected
// signature is computed before the loop and so stays out of the time.
void HmacAlone(benchmark::State& s) {
  const std::string& t = Token();
  const std::size_t dot = t.rfind('.');
  const std::string input = t.substr(0, dot);
  const std::string sig = Hmac(input);
  for (auto _ : s) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    int same = CRYPTO_memcmp(mac, sig.data(), len);
    // Without this the compiler could drop the compare, as nothing else uses its result.
    benchmark::DoNotOptimize(same);
  }
}

// The figures are processor time, best of five: the machine is shared.
BENCHMARK(TokenCheck)->Repetitions(5);
BENCHMARK(HmacAlone)->Repetitions(5);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Repetitions also report aggregates such as mean and stddev; a small stddev taken for a
      // time would win the minimum below.
      if (r.run_type != Run::RT_Iteration) continue;
      // The bare function name, without a suffix such as "/repeats:5", is the key main looks up.
      const std::string name = r.run_name.function_name;
      const double t = r.GetAdjustedCPUTime();
      if (!ns.count(name) || t < ns[name]) ns[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  // Set up before the runs: log output is discarded, and the check is given the key the token was
  // signed with.
  qlog::SetOutputSink([](std::string_view) {});
  qlog::SetLevelSource([] { return wyrerr::Result<std::string>(std::string("error")); });
  qlog::QlogInit();
  qjwtclient::SetTokenKeySource(&Key);
  benchmark::Initialize(&argc, argv);
  Collect c;
  benchmark::RunSpecifiedBenchmarks(&c);
  // A filter on the command line can leave out either benchmark, and then there is no ratio to
  // print.
  if (c.ns.count("TokenCheck") && c.ns.count("HmacAlone")) {
    const double ours = c.ns.at("TokenCheck"), base = c.ns.at("HmacAlone");
    // With 1 us for the HMAC and 2 us for the check this is 0.50, which still prints "ok". A lower
    // figure prints "short", but the exit code stays 0.
    const double speed = base / ours;
    std::printf(
        "rest/token speed=%.2f target>=0.5 %s (token check %.2f us, HMAC-SHA256 + "
        "compare %.2f us; processor time, best of 5)\n",
        speed, speed >= 0.5 ? "ok" : "short", ours / 1000, base / 1000);
  }
  benchmark::Shutdown();
  return 0;
}
