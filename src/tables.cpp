#include "tables.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "text.h"
#include "util.h"

// The lease file is read whole. dnsmasq writes the newest lease first,
// so a cut would drop the oldest, the units that have been there all
// along. Its longest line (a 16-byte hardware address, a long host name
// and a 255-byte client ID in hex) stays under 2 KiB; the bound is that
// for 256 leases, beyond the pool and the expired leases it keeps.
static const size_t LEASE_TEXT_MAX = 2048 * 256;
// The router's namespace holds one /24: 254 neighbours at most, each
// line under 128 bytes, and the same again for the other links.
static const size_t ARP_TEXT_MAX = 128 * 512;
static const char ARP_PATH[] = "/proc/net/arp";
static const int PROBE_TRIES = 6;
static const useconds_t PROBE_WAIT_US = 400000;
static const int PROBE_PORT = 9;
enum { PROBE_ROWS = 128, LEASE_ROWS = 128 };

// Splits text into lines in place; runs of line feeds count as one.
static char *next_line(char **cursor)
{
    char *p = *cursor;
    while (*p == '\n')
        p++;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char *line = p;
    char *nl = strchr(p, '\n');
    if (nl) {
        *nl = '\0';
        *cursor = nl + 1;
    } else {
        *cursor = p + strlen(p);
    }
    return line;
}

int parse_leases(char *text, Lease *out, int max)
{
    if (max <= 0)
        return 0;
    int n = 0;
    char *cur = text;
    char *line;
    while (n < max && (line = next_line(&cur)) != nullptr) {
        char f1[64], f2[64], f3[64], f4[128];
        if (sscanf(line, "%63s %63s %63s %127s", f1, f2, f3, f4) != 4)
            continue;
        time_t t = (time_t)strtoll(f1, nullptr, 10);
        struct tm tm;
        Lease *l = &out[n];
        str_cut(l->ip, sizeof l->ip, f3);
        str_cut(l->mac, sizeof l->mac, f2);
        str_cut(l->hostname, sizeof l->hostname, f4);
        if (!gmtime_r(&t, &tm) || strftime(l->expires, sizeof l->expires, "%Y-%m-%d %H:%M UTC", &tm) == 0)
            snprintf(l->expires, sizeof l->expires, "?");
        n++;
    }
    return n;
}

int parse_arp(char *text, ArpEntry *out, int max)
{
    char *cur = text;
    if (!next_line(&cur) || max <= 0)
        return 0;
    int n = 0;
    char *line;
    while (n < max && (line = next_line(&cur)) != nullptr) {
        char ip[64], hwtype[16], flags[16], mac[64], mask[16], dev[32];
        if (sscanf(line, "%63s %15s %15s %63s %15s %31s", ip, hwtype, flags, mac, mask, dev) != 6)
            continue;
        unsigned long fl = strtoul(flags, nullptr, 16);
        ArpEntry *e = &out[n];
        str_cut(e->ip, sizeof e->ip, ip);
        str_cut(e->mac, sizeof e->mac, mac);
        str_cut(e->dev, sizeof e->dev, dev);
        str_cut(e->state, sizeof e->state, (fl & 0x2) ? "yes" : "stale");
        n++;
    }
    return n;
}

static std::atomic<int> g_lease_cut_said;
static std::atomic<int> g_arp_cut_said;

int read_leases(const char *path, Lease *out, int max)
{
    char *text = read_text_whole(path, LEASE_TEXT_MAX, "lease file", &g_lease_cut_said);
    int n = text ? parse_leases(text, out, max) : 0;
    free(text);
    return n;
}

int read_arp(ArpEntry *out, int max)
{
    char *text = read_text_whole(ARP_PATH, ARP_TEXT_MAX, "ARP table", &g_arp_cut_said);
    int n = text ? parse_arp(text, out, max) : 0;
    free(text);
    return n;
}

int lease_find(const Lease *rows, int n, const char *ip, const char *mac)
{
    for (int i = 0; i < n; i++)
        if ((!ip || strcmp(rows[i].ip, ip) == 0) && (!mac || strcasecmp(rows[i].mac, mac) == 0))
            return i;
    return -1;
}

int lease_ip_of(const char *path, const char *mac, char *out, size_t cap)
{
    Lease *rows = (Lease *)calloc(LEASE_ROWS, sizeof *rows);
    if (!rows)
        return 0;
    int i = lease_find(rows, read_leases(path, rows, LEASE_ROWS), nullptr, mac);
    if (i >= 0)
        str_cut(out, cap, rows[i].ip);
    free(rows);
    return i >= 0;
}

static int arp_complete(const char *ip)
{
    ArpEntry *rows = (ArpEntry *)calloc(PROBE_ROWS, sizeof *rows);
    if (!rows)
        return 0;
    int n = read_arp(rows, PROBE_ROWS);
    int alive = 0;
    for (int i = 0; i < n && !alive; i++)
        alive = strcmp(rows[i].ip, ip) == 0 && strcmp(rows[i].state, "yes") == 0 &&
                strcmp(rows[i].mac, "00:00:00:00:00:00") != 0;
    free(rows);
    return alive;
}

int probe_alive(const char *ip)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    struct sockaddr_in dst;
    memset(&dst, 0, sizeof dst);
    dst.sin_family = AF_INET;
    dst.sin_port = htons(PROBE_PORT);
    int alive = 0;
    if (inet_pton(AF_INET, ip, &dst.sin_addr) == 1) {
        for (int i = 0; i < PROBE_TRIES && !alive; i++) {
            if (sendto(s, "x", 1, 0, (struct sockaddr *)&dst, sizeof dst) != 1)
                break;
            usleep(PROBE_WAIT_US);
            alive = arp_complete(ip);
        }
    }
    close(s);
    return alive;
}
