// The names a role's own pages answer to.
#include "host.h"

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>

const char HOST_SEPARATORS[] = ", \t";
const char HOST_LOCAL_SUFFIX[] = ".local";

enum { HOST_CAP = 256 };

// 1 when s is empty or a port number.
static int port_ok(const char *s)
{
    size_t n = strlen(s);
    return n <= 5 && strspn(s, "0123456789") == n;
}

// name, n bytes, equals want (wn bytes, one trailing dot allowed) ignoring case.
static int name_is(const char *name, size_t n, const char *want, size_t wn)
{
    if (wn > 0 && want[wn - 1] == '.')
        wn--;
    return n > 0 && n == wn && strncasecmp(name, want, n) == 0;
}

int host_ok(const char *host, const char *unit, const char *listed)
{
    // Scripts may send no Host; a browser always does, so a page served
    // under another name never gets this far without naming it.
    if (!host)
        return 1;
    char h[HOST_CAP];
    size_t hl = strlen(host);
    if (hl == 0 || hl >= sizeof h)
        return 0;
    memcpy(h, host, hl + 1);
    unsigned char addr[16];
    if (h[0] == '[') {
        char *close = strchr(h, ']');
        if (!close || (close[1] && (close[1] != ':' || !port_ok(close + 2))))
            return 0;
        *close = '\0';
        return inet_pton(AF_INET6, h + 1, addr) == 1;
    }
    char *colon = strchr(h, ':');
    if (colon) {
        if (!port_ok(colon + 1))
            return 0;
        *colon = '\0';
    }
    if (inet_pton(AF_INET, h, addr) == 1)
        return 1;
    size_t n = strlen(h);
    if (n > 0 && h[n - 1] == '.')
        n--;
    size_t un = strlen(unit);
    if (name_is(h, n, unit, un))
        return 1;
    size_t ln = sizeof HOST_LOCAL_SUFFIX - 1;
    if (n > ln && strncasecmp(h + n - ln, HOST_LOCAL_SUFFIX, ln) == 0 && name_is(h, n - ln, unit, un))
        return 1;
    for (const char *p = listed; *p;) {
        p += strspn(p, HOST_SEPARATORS);
        size_t wn = strcspn(p, HOST_SEPARATORS);
        if (name_is(h, n, p, wn))
            return 1;
        p += wn;
    }
    return 0;
}

