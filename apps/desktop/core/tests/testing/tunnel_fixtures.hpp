#pragma once
// Test fixtures of the tunnel subsystem, one include for all of them: a scriptable loopback
// tunnel server (ws and wss), a local target HTTP server, the test tunnel server program, and
// an event log.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/channel.hpp"
#include "support/json.hpp"
#include "testing/io_pool.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_ca.hpp"
#include "testing/tunnel_event_log.hpp"
#include "testing/tunnel_local_target.hpp"
#include "testing/tunnel_server_process.hpp"
#include "testing/tunnel_test_server.hpp"
#include "tunnel/tunnel_types.hpp"
