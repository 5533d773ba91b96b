// A Kafka mock cluster as a process of its own, for tests of the real server
// binary:
//
//   kafka_mock_cluster <topic> <partitions> [brokers]
//
// prints the bootstrap address ("127.0.0.1:port,...") as one line on standard
// output, then serves until standard input closes or SIGTERM/SIGINT arrives.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/kafka_mock.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <topic> <partitions> [brokers]\n", argv[0]);
    return 2;
  }
  int partitions = std::atoi(argv[2]);
  int brokers = argc == 4 ? std::atoi(argv[3]) : 1;
  if (partitions < 1 || brokers < 1) {
    std::fprintf(stderr, "partitions and brokers must be positive\n");
    return 2;
  }

  // Blocked before the cluster starts its threads, so that only the signal
  // descriptor below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int sfd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (sfd < 0) {
    std::perror("signalfd");
    return 1;
  }

  testsupport::KafkaMockCluster cluster(argv[1], partitions, brokers);
  std::printf("%s\n", cluster.Bootstrap().c_str());
  std::fflush(stdout);

  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      char buf[256];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;  // closed (or unreadable): the parent is gone
    }
  }
  close(sfd);
  return 0;
}
