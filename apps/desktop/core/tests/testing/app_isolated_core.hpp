#pragma once
// The whole application in a test: a core whose files stay under one folder.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/startup.hpp"
#include "tunnel/tunnel_setting.hpp"

namespace pw::testing {

// The routes file, the heartbeat and the certificate mirror under dir, no system setup, and
// proxy ports the system picks.
inline void isolate_core(CoreConfig& cfg, const std::filesystem::path& dir) {
    cfg.paths.routes_file = dir / "routes";
    cfg.paths.heartbeat_file = dir / "heartbeat";
    cfg.certs.mirror_dir = dir / "mirror";
    cfg.system_setup = false;
    cfg.proxy.http_port = 0;
    cfg.proxy.https_port = 0;
}

// This process's tunnels on the given server (the test setting), trusting its CA file; the
// window's XDG data and cache under dir. The caller unsets the tunnel variables when done.
inline void use_test_tunnel_server(const std::string& url, const std::string& ca_file,
                                   const std::filesystem::path& dir) {
    ::setenv(kTestTunnelServerEnv, url.c_str(), 1);
    ::setenv(kTestTunnelCaEnv, ca_file.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "xdg-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "xdg-cache").c_str(), 1);
}

}  // namespace pw::testing
