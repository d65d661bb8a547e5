// bench/floods' clients, against a hostd on 127.0.0.1:PORT whose pid is
// PID:
//   flood_client idle PORT PID N SECONDS
//     holds N connections that send nothing (one closed by the host is
//     opened again at once) for SECONDS, while a visitor runs one-row
//     searches one after another;
//   flood_client unread PORT PID N SECONDS
//     N clients ask for the 12,000-row page (about 5 MB) and read nothing
//     for SECONDS, then go, while a visitor runs one-row searches.
// The visitor connects from 127.0.0.2, the floods from 127.0.0.1. Prints the
// host's resident memory before, at the peak and after, and the visitor's
// latencies, as one line of key=value pairs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

int g_port = 0;

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// From `from` (a loopback address) when given: the visitor is another
// client than the flood.
int connect_host(const char *from = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(g_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string post(const std::string &form) {
  return "POST /lookup1/select1 HTTP/1.1\r\nHost: localhost\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + form;
}

// One one-row search; its time in ms, or -1 when it failed (a reset, a
// refusal, a page that is not the one-row page).
// recv(2), called again when a signal interrupts it: a socket with a
// receive time-out fails with EINTR on any signal, whatever its action.
ssize_t recv_some(int fd, char *buffer, size_t size) {
  ssize_t n;
  do {
    n = recv(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

double visit() {
  auto start = clock_type::now();
  int fd = connect_host("127.0.0.2");
  if (fd < 0) return -1;
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string ask = post("column=fname&value=f1");
  send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  std::string got;
  char chunk[16384];
  ssize_t n;
  while ((n = recv_some(fd, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
  close(fd);
  if (n < 0 || got.rfind("HTTP/1.0 200 OK", 0) != 0 || got.find("NAME  :F1 M HUNDRED") == std::string::npos) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

struct visitor {
  std::vector<double> times;
  int failed = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      while (!stop) {
        double ms = visit();
        if (ms < 0) {
          ++failed;
        } else {
          times.push_back(ms);
        }
        usleep(20 * 1000);
      }
    });
  }
  std::string finish() {
    stop = true;
    thread.join();
    std::sort(times.begin(), times.end());
    auto at = [&](double q) {
      return times.empty() ? -1.0 : times[std::min(times.size() - 1, static_cast<size_t>(q * times.size()))];
    };
    size_t slow = static_cast<size_t>(std::count_if(times.begin(), times.end(), [](double ms) { return ms > 1000; }));
    char text[256];
    snprintf(text, sizeof text, "visits=%zu failed=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f over_1s=%zu",
             times.size(), failed, at(0.5), at(0.99), times.empty() ? -1.0 : times.back(), slow);
    return text;
  }
};

// Samples the host's resident memory every 20 ms until told to stop.
struct sampler {
  explicit sampler(pid_t p) : pid(p) {}
  pid_t pid;
  std::atomic<long> peak{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      while (!stop) {
        peak = std::max(peak.load(), rss_kib(pid));
        usleep(20 * 1000);
      }
    });
  }
  long finish() {
    stop = true;
    thread.join();
    return peak;
  }
};

int idle_flood(pid_t pid, int count, int seconds) {
  long before = rss_kib(pid);
  sampler memory(pid);
  memory.start();
  std::vector<pollfd> held;
  long opened = 0;
  auto open_one = [&] {
    int fd = connect_host();
    if (fd >= 0) ++opened;
    return fd;
  };
  for (int i = 0; i < count; ++i) held.push_back({open_one(), POLLIN, 0});
  visitor v;
  v.start();
  auto until = clock_type::now() + std::chrono::seconds(seconds);
  while (clock_type::now() < until) {
    poll(held.data(), held.size(), 100);
    for (pollfd &p : held) {
      if (p.fd < 0 || p.revents != 0) {
        if (p.fd >= 0) close(p.fd);
        p.fd = open_one();
        p.revents = 0;
      }
    }
  }
  std::string visits = v.finish();
  long during = rss_kib(pid);
  for (pollfd &p : held) {
    if (p.fd >= 0) close(p.fd);
  }
  sleep(2);
  long peak = memory.finish();
  std::printf("idle=%d opened=%ld rss_before_mib=%.1f rss_during_mib=%.1f rss_peak_mib=%.1f "
              "rss_after_mib=%.1f %s\n",
              count, opened, before / 1024.0, during / 1024.0, peak / 1024.0,
              rss_kib(pid) / 1024.0, visits.c_str());
  return 0;
}

int unread_pages(pid_t pid, int count, int seconds) {
  long before = rss_kib(pid);
  sampler memory(pid);
  memory.start();
  visitor v;
  v.start();
  std::vector<int> clients;
  std::string ask = post("column=byear&value=2001");
  for (int i = 0; i < count; ++i) {
    int fd = connect_host();
    if (fd < 0) continue;
    send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    clients.push_back(fd);
  }
  sleep(static_cast<unsigned>(seconds));
  std::string visits = v.finish();
  for (int fd : clients) close(fd);
  sleep(3);
  long peak = memory.finish();
  long after = rss_kib(pid);
  std::printf("unread=%zu rss_before_mib=%.1f rss_peak_mib=%.1f rss_after_mib=%.1f "
              "peak_growth_mib=%.1f end_growth_mib=%.1f %s\n",
              clients.size(), before / 1024.0, peak / 1024.0, after / 1024.0,
              (peak - before) / 1024.0, (after - before) / 1024.0, visits.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: flood_client idle|unread PORT PID N SECONDS\n");
    return 2;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  g_port = std::atoi(argv[2]);
  pid_t pid = static_cast<pid_t>(std::atoi(argv[3]));
  int count = std::atoi(argv[4]), seconds = std::atoi(argv[5]);
  std::string mode = argv[1];
  if (mode == "idle") return idle_flood(pid, count, seconds);
  if (mode == "unread") return unread_pages(pid, count, seconds);
  return 2;
}
