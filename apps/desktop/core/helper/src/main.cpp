// pondwisp-helper: run as root by the launch daemon "com.pondwisp.helper"; forwards
// 127.0.0.1:80 to 8080 and 127.0.0.1:443 to 8443.
#include <cstdio>
#include <unistd.h>

#include "forwarder.hpp"

int main() {
    int status = pondwisp_helper::run_daemon(pondwisp_helper::DaemonConfig{});
    std::fflush(nullptr);
    // The port-80 listener and the connections run on detached threads: end without
    // running static destructors under them.
    ::_exit(status);
}
