#include "proxy/proxy_buffers.hpp"

#include <cstddef>

namespace pw {
namespace beast = boost::beast;

namespace {

constexpr std::size_t kUpstreamBuffer = 64 * 1024;
constexpr std::size_t kPooledPerThread = 4;

thread_local bool t_pool_gone = false;  // trivially destructible: still readable at thread exit

struct BufferPool {
    std::vector<beast::flat_buffer> bufs;
    BufferPool() = default;
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;
    ~BufferPool() { t_pool_gone = true; }
};

// Not inlined: a coroutine may resume on another thread, and the address of a thread_local
// must be taken afresh there. Null while the thread ends.
[[gnu::noinline]] std::vector<beast::flat_buffer>* buffer_pool() {
    if (t_pool_gone) return nullptr;
    thread_local BufferPool pool;
    return &pool.bufs;
}

}  // namespace

PooledBuffer::PooledBuffer() {
    if (auto* pool = buffer_pool(); pool && !pool->empty()) {
        buf = std::move(pool->back());
        pool->pop_back();
    }
    buf.clear();
    buf.reserve(kUpstreamBuffer);
}

PooledBuffer::~PooledBuffer() {
    auto* pool = buffer_pool();
    if (pool && pool->size() < kPooledPerThread && buf.capacity() == kUpstreamBuffer) {
        buf.clear();
        pool->push_back(std::move(buf));
    }
}

}  // namespace pw
