/* LD_PRELOAD shim for the load generator: names under .localhost resolve to 127.0.0.1, as
   browsers and curl resolve them, while the client still sends the name as SNI and Host. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    static int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    if (!real) real = (int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**))dlsym(RTLD_NEXT, "getaddrinfo");
    size_t n = node ? strlen(node) : 0;
    if (n > 10 && strcmp(node + n - 10, ".localhost") == 0) node = "127.0.0.1";
    return real(node, service, hints, res);
}
