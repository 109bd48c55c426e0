#include "sysinfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "text.h"
#include "util.h"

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
