#pragma once
// TLS library state of each connection loop's own. Handshakes on two threads that share one
// library context keep passing its locks, reference counts and method caches between the
// cores; a loop with a context of its own (and its own copy of each server context, with the
// same certificate, key and ticket keys) touches only its own.
#include <cstddef>
#include <openssl/ssl.h>

namespace pw {

// Loops beyond this many share the process's default context.
inline constexpr std::size_t kMaxLoopTlsContexts = 64;  // as many as the proxy makes loops

// Called on a connection loop's thread before it serves: TLS connections made on this thread
// use the library context of loop `index` (one per index, for the process's life).
void enter_loop_tls_context(std::size_t index);

// Prepares `shared` (a server context being configured) to be copied per loop. Once it is in
// use, it must no longer change.
bool prepare_loop_copies(SSL_CTX* shared);

// The copy of `shared` for the calling thread's loop, made on first use; `shared` itself on a
// thread outside the loops, for a context that was not prepared, or when no copy can be made.
// The copy lives as long as `shared` or the connections that hold it.
SSL_CTX* loop_context(SSL_CTX* shared);

}  // namespace pw
