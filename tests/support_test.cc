// The tests' own HTTP client: a reply arrives whole whatever signal comes
// while it waits.

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

std::atomic<bool> g_handled{false};

void note_signal(int) { g_handled = true; }

// The system call that thread `tid` of this process is blocked in, or -1
// while it runs (or has ended).
long blocked_in(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

// True while SIGCHLD is pending for the process as a whole.
bool sigchld_pending() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ShdPnd:", 0) != 0) continue;
    return (std::stoull(line.substr(7), nullptr, 16) >> (SIGCHLD - 1)) & 1;
  }
  return false;
}

// Polls until `done` holds; false when it never did.
bool wait_until(const std::function<bool()> &done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    usleep(500);
  }
  return false;
}

struct interruption {
  const char *name;
  // Interrupts `client`, blocked in its recv; true once the signal has
  // reached it.
  std::function<bool(std::thread &client)> interrupt;
};

// With a receive time-out, recv fails with EINTR on any signal, SA_RESTART
// or not, even on a SIGCHLD whose action is to be ignored: one that comes
// while the thread it is sent to blocks it (as system() and popen() do
// around their child) is left for another thread, which wakes. The
// exchange goes on: the reply sent afterwards arrives whole.
TEST(HttpExchange, AReplyArrivesWholeThoughASignalInterruptsTheWait) {
  const interruption cases[] = {
      {"a handled signal with SA_RESTART",
       [](std::thread &client) {
         struct sigaction action {};
         action.sa_handler = note_signal;
         action.sa_flags = SA_RESTART;
         sigemptyset(&action.sa_mask);
         if (sigaction(SIGUSR1, &action, nullptr) != 0) return false;
         pthread_kill(client.native_handle(), SIGUSR1);
         return wait_until([] { return g_handled.load(); });
       }},
      {"a SIGCHLD while the thread of the child blocks it",
       [](std::thread &) {
         sigset_t chld, before;
         sigemptyset(&chld);
         sigaddset(&chld, SIGCHLD);
         pthread_sigmask(SIG_BLOCK, &chld, &before);
         pid_t child = fork();
         if (child == 0) _exit(0);
         waitpid(child, nullptr, 0);
         bool taken = wait_until([] { return !sigchld_pending(); });
         pthread_sigmask(SIG_SETMASK, &before, nullptr);
         return taken;
       }},
  };
  for (const interruption &c : cases) {
    SCOPED_TRACE(c.name);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), size), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);

    std::atomic<pid_t> client_tid{0};
    std::atomic<bool> finished{false};
    std::string reply;
    std::thread client([&] {
      client_tid = static_cast<pid_t>(syscall(SYS_gettid));
      reply = http_exchange(ntohs(address.sin_port), "GET / HTTP/1.0\r\n\r\n", 20);
      finished = true;
    });
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    std::string request;
    char chunk[256];
    ssize_t n;
    while (request.find("\r\n\r\n") == std::string::npos &&
           (n = recv(server, chunk, sizeof chunk, 0)) > 0) {
      request.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_TRUE(wait_until([&] { return blocked_in(client_tid) == SYS_recvfrom; }))
        << "the client never waited for the reply";
    EXPECT_TRUE(c.interrupt(client)) << "the signal never reached the client";
    // The interrupted recv has returned: the client waits again or has
    // given up.
    EXPECT_TRUE(wait_until([&] { return finished || blocked_in(client_tid) == SYS_recvfrom; }));
    const std::string page = "HTTP/1.0 200 OK\r\nContent-length:5\r\n\r\nwhole";
    EXPECT_EQ(send(server, page.data(), page.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(page.size()));
    close(server);
    client.join();
    close(listener);
    EXPECT_EQ(reply, page);
  }
}

}  // namespace
