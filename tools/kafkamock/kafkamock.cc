// Runs a librdkafka mock cluster on loopback until SIGTERM or SIGINT, so that
// tests have Kafka brokers where no real broker exists.
//
//   kafkamock --bootstrap-file PATH [--brokers N] [--partitions N] [--topic NAME]...
//
// The bootstrap list ("127.0.0.1:p1,127.0.0.1:p2,...") is written to PATH once
// the brokers listen and the topics exist, so a reader never sees a partial
// list; the file is removed again on exit.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kDefaultTopics[] = {"ReportingEvents", "CloudAccounts", "EncryptionPolicy"};

struct Options {
  std::string bootstrap_file;
  int brokers = 3;
  int partitions = 1;
  std::vector<std::string> topics;
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "kafkamock: %s\nusage: kafkamock --bootstrap-file PATH "
               "[--brokers N] [--partitions N] [--topic NAME]...\n",
               why);
  return 2;
}

bool ParseCount(const char* text, int max, int* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > max) {
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

bool WriteAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text << '\n';
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage(("missing value for " + arg).c_str());
    const char* value = argv[++i];
    if (arg == "--bootstrap-file") {
      opt.bootstrap_file = value;
    } else if (arg == "--brokers") {
      if (!ParseCount(value, 32, &opt.brokers)) return Usage("bad --brokers");
    } else if (arg == "--partitions") {
      if (!ParseCount(value, 256, &opt.partitions)) {
        return Usage("bad --partitions");
      }
    } else if (arg == "--topic") {
      if (*value == '\0') return Usage("empty --topic");
      opt.topics.emplace_back(value);
    } else {
      return Usage(("unknown argument " + arg).c_str());
    }
  }
  if (opt.bootstrap_file.empty()) return Usage("--bootstrap-file is required");
  for (const char* t : kDefaultTopics) opt.topics.emplace_back(t);

  // Block the stop signals before librdkafka starts its threads so that only
  // sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(conf, "log_level", "4", err, sizeof err) != RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "kafkamock: %s\n", err);
    return 1;
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) {
    std::fprintf(stderr, "kafkamock: rd_kafka_new: %s\n", err);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, opt.brokers);
  if (cluster == nullptr) {
    std::fprintf(stderr, "kafkamock: could not create the mock cluster\n");
    rd_kafka_destroy(rk);
    return 1;
  }
  int status = 0;
  for (const std::string& topic : opt.topics) {
    rd_kafka_resp_err_t e =
        rd_kafka_mock_topic_create(cluster, topic.c_str(), opt.partitions, opt.brokers);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "kafkamock: topic %s: %s\n", topic.c_str(), rd_kafka_err2str(e));
      status = 1;
    }
  }
  const std::string bootstraps = rd_kafka_mock_cluster_bootstraps(cluster);
  if (status == 0 && !WriteAtomically(opt.bootstrap_file, bootstraps)) {
    std::fprintf(stderr, "kafkamock: cannot write %s: %s\n", opt.bootstrap_file.c_str(),
                 std::strerror(errno));
    status = 1;
  }
  if (status == 0) {
    std::printf("kafkamock: %d brokers at %s\n", opt.brokers, bootstraps.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::remove(opt.bootstrap_file.c_str());
  }
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return status;
}
