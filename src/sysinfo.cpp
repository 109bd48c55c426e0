#include "sysinfo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "text.h"
#include "util.h"

// The kernel draws a new identity at every boot, so a page that saw one
// identity before a reboot knows the unit really restarted when it sees
// another. The service manager hands its own view in (BRINDLET_BOOT_ID):
// a sandboxed service may be shown a /proc of the machine rather than of
// the container it runs in, while the service manager always sees the
// boot it was started in. Tests name a file of their own instead.
static const char BOOT_ID_PATH[] = "/proc/sys/kernel/random/boot_id";
static const char BOOT_ID_SET_ENV[] = "BRINDLET_BOOT_ID";
static const char BOOT_ID_ENV[] = "BRINDLET_TEST_BOOT_ID_FILE";

long uptime_secs(void)
{
    char text[128];
    if (read_text_file("/proc/uptime", text, sizeof text) < 0)
        return -1;
    double up = strtod(text, nullptr);
    return up > 0 && up < 9.0e15 ? (long)up : 0;
}

void fmt_uptime(char *buf, size_t size)
{
    long s = uptime_secs();
    if (s < 0) {
        snprintf(buf, size, "?");
        return;
    }
    snprintf(buf, size, "%ldd %02ld:%02ld", s / 86400, (s % 86400) / 3600, (s % 3600) / 60);
}

void utc_now(char *buf, size_t size)
{
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    if (strftime(buf, size, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0 && size > 0)
        buf[0] = '\0';
}

void utc_iso(char *buf, size_t size)
{
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    if (strftime(buf, size, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0 && size > 0)
        buf[0] = '\0';
}

char *iface_mac(const char *ifname, char *out, size_t size)
{
    char path[128];
    char text[64];
    snprintf(path, sizeof path, "/sys/class/net/%s/address", ifname);
    int n = read_text_file(path, text, sizeof text);
    if (n <= 0) {
        snprintf(out, size, "?");
        return out;
    }
    text[strcspn(text, "\n")] = '\0';
    str_cut(out, size, text);
    return out;
}

// Asked of the kernel over netlink by the daemon itself: a helper program
// would need rights (capsets, privileged calls) the sandbox takes away.
static void addr_text(const struct ifaddrs *a, IfaceAddrs *out)
{
    int fam = a->ifa_addr->sa_family;
    const void *addr;
    const unsigned char *mask;
    size_t mask_len;
    if (fam == AF_INET) {
        addr = &((const struct sockaddr_in *)a->ifa_addr)->sin_addr;
        mask = (const unsigned char *)&((const struct sockaddr_in *)a->ifa_netmask)->sin_addr;
        mask_len = 4;
    } else {
        addr = &((const struct sockaddr_in6 *)a->ifa_addr)->sin6_addr;
        mask = (const unsigned char *)&((const struct sockaddr_in6 *)a->ifa_netmask)->sin6_addr;
        mask_len = 16;
    }
    char *text = out->addr[out->n];
    if (!inet_ntop(fam, addr, text, INET6_ADDRSTRLEN))
        return;
    int bits = 0;
    for (size_t i = 0; i < mask_len; i++)
        bits += __builtin_popcount(mask[i]);
    size_t used = strlen(text);
    snprintf(text + used, IFACE_ADDR_TEXT - used, "/%d", bits);
    out->n++;
}

int iface_addrs(const char *ifname, IfaceAddrs *out)
{
    struct ifaddrs *all = nullptr;
    memset(out, 0, sizeof *out);
    if (getifaddrs(&all) != 0)
        return -1;
    for (struct ifaddrs *a = all; a; a = a->ifa_next) {
        if (strcmp(a->ifa_name, ifname) != 0)
            continue;
        // Every interface is listed once with its link, with or without addresses.
        out->present = 1;
        out->up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
        if (!a->ifa_addr || !a->ifa_netmask || out->n == IFACE_ADDRS_MAX)
            continue;
        if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6)
            addr_text(a, out);
    }
    freeifaddrs(all);
    return 0;
}

// The hex digits of text, lower-case: the kernel writes the identity with
// dashes, the service manager without, and the two must compare equal.
// Nothing else reaches a page or a script. Returns the digits kept.
static size_t boot_id_digits(char *out, size_t size, const char *text)
{
    size_t n = 0;
    for (const char *p = text; *p && *p != '\n' && n + 1 < size; p++)
        if (strchr("0123456789abcdefABCDEF", *p))
            out[n++] = (char)(*p | 0x20);
    if (size > 0)
        out[n] = '\0';
    return n;
}

int boot_id(char *out, size_t size)
{
    char text[64];
    const char *given = getenv(BOOT_ID_SET_ENV);
    if (given && boot_id_digits(out, size, given) > 0)
        return 0;
    const char *path = getenv(BOOT_ID_ENV);
    if (!path || !*path)
        path = BOOT_ID_PATH;
    if (read_text_file(path, text, sizeof text) <= 0) {
        str_cut(out, size, "");
        return -1;
    }
    return boot_id_digits(out, size, text) > 0 ? 0 : -1;
}
