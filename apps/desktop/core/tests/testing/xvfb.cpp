/*
 * Starts Xvfb as a child process and learns its display number through a pipe passed as
 * -displayfd. The constructor blocks until the number has arrived or the wait fails; the
 * destructor terminates the child and reaps it.
 */
#include "testing/xvfb.hpp"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pw::testing {

Xvfb::Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x1000x24", "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        return;
    }
    // Xvfb writes the display number once it accepts connections.
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    // The 20 seconds apply to each wait for a byte. The parent has closed its write end, so a
    // child that dies early gives end of file and display_ stays empty.
    while (::poll(&p, 1, 20000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        num.push_back(c);
    }
    ::close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int st;
        ::waitpid(pid_, &st, 0);
    }
}

}  // namespace pw::testing
