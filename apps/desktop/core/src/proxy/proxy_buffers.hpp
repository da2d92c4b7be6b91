#pragma once
// Memory for what the proxy reads: bodies that are not zeroed before the network fills them,
// and the upstream read buffers each thread keeps for its next request.
//
//   pw::BodyBytes body;
//   body.resize(n);        // not zeroed
//   pw::PooledBuffer up;   // up.buf: 64 KiB, from this thread's few kept ones when it has one
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace pw {

// An allocator whose construct without a value leaves the bytes alone: a body resized to be
// filled from the network is not zeroed first.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() noexcept = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using BodyBytes = std::vector<char, UninitAllocator<char>>;

// Upstream read buffers of 64 KiB (Beast reads only into spare capacity: 512-byte reads
// otherwise), taken from a few kept per thread for the next request rather than freed.
struct PooledBuffer {
    boost::beast::flat_buffer buf;
    PooledBuffer();
    ~PooledBuffer();
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
};

}  // namespace pw
