/*
 * Keeps the threads inside io_.run() with a work guard, then stops and joins them on destruction.
 */
#include "testing/io_pool.hpp"

namespace pw::testing {

IoPool::IoPool(int threads) {
    work_.emplace(io_.get_executor());
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoPool::~IoPool() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
}

}  // namespace pw::testing
