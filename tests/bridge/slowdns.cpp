// A name server that never answers, for one name: preloaded into the bridge, getaddrinfo for
// "stuck.invalid" sleeps for a minute; every other name goes to the C library as usual.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res)
{
    if (node && std::strcmp(node, "stuck.invalid") == 0) {
        ::sleep(60);
        return EAI_AGAIN;
    }
    using Real = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, res);
}
