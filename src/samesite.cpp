// The same-site rule of the settings forms: a POST that another site's
// page made a browser send is refused by its Origin (else Referer) header
// naming another host or port than Host.
#include "samesite.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "request.h"
#include "text.h"

enum { HOST_CAP = 300 };

// Splits "host", "host:port", "[v6]" or "[v6]:port" into a lower-case
// host and a port (def when none is given). 0, or -1 when malformed.
static int split_authority(const char *a, size_t n, char *host, size_t cap, long def, long *port)
{
    const char *end = a + n;
    const char *h = a;
    const char *he;
    const char *colon;
    if (n > 0 && *a == '[') {
        he = (const char *)memchr(a, ']', n);
        if (!he)
            return -1;
        he++;
        colon = he < end && *he == ':' ? he : nullptr;
        if (!colon && he != end)
            return -1;
    } else {
        colon = (const char *)memchr(a, ':', n);
        he = colon ? colon : end;
    }
    size_t hl = (size_t)(he - h);
    if (hl == 0 || hl >= cap)
        return -1;
    memcpy(host, h, hl);
    host[hl] = '\0';
    lc(host);
    *port = def;
    if (colon) {
        char digits[8];
        size_t dl = (size_t)(end - colon - 1);
        if (dl == 0 || dl >= sizeof digits)
            return -1;
        memcpy(digits, colon + 1, dl);
        digits[dl] = '\0';
        if (strspn(digits, "0123456789") != dl)
            return -1;
        *port = strtol(digits, nullptr, 10);
    }
    return 0;
}

// Host and port named by an absolute http(s) URL or origin. 0, or -1.
static int url_site(const char *url, char *host, size_t cap, long *port)
{
    long def;
    const char *a;
    if (strncasecmp(url, "http://", 7) == 0) {
        def = 80;
        a = url + 7;
    } else if (strncasecmp(url, "https://", 8) == 0) {
        def = 443;
        a = url + 8;
    } else {
        return -1;
    }
    size_t n = strcspn(a, "/?#");
    // user:password@ never belongs to the site.
    const char *at = nullptr;
    for (const char *p = a; p < a + n; p++)
        if (*p == '@')
            at = p;
    if (at) {
        n -= (size_t)(at + 1 - a);
        a = at + 1;
    }
    return split_authority(a, n, host, cap, def, port);
}

int samesite_ok(const Request *q)
{
    const char *from = req_header(q, "Origin");
    if (!from)
        from = req_header(q, "Referer");
    // Scripts and tools send neither. Browsers send Origin with every
    // form POST, "null" when the sending page hides where it comes from.
    if (!from)
        return 1;
    const char *h = req_header(q, "Host");
    char fh[HOST_CAP], hh[HOST_CAP];
    long fp, hp;
    if (!h || url_site(from, fh, sizeof fh, &fp) != 0 ||
        split_authority(h, strlen(h), hh, sizeof hh, 80, &hp) != 0)
        return 0;
    return strcmp(fh, hh) == 0 && fp == hp;
}
