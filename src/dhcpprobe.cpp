/*
 * Broadcasts one DHCP discover on a named interface and reports whether a server answers it with
 * an offer in the time allowed. The asking function opens the socket, has the packet built around
 * a fresh transaction number, sends it, then hands what arrives to the parser until one reply
 * fits. One buffer serves for both sending and receiving, so the request is gone once a reply is
 * read. Nothing is kept between calls.
 */
#include "dhcpprobe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util.h"

enum {
    CLIENT_PORT = 68,
    SERVER_PORT = 67,
    OP_REQUEST = 1,
    OP_REPLY = 2,
    HTYPE_ETHER = 1,
    FLAG_BROADCAST = 0x8000,
    OPT_PAD = 0,
    OPT_MSG_TYPE = 53,
    OPT_SERVER_ID = 54,
    OPT_PARAMS = 55,
    OPT_END = 255,
    MSG_DISCOVER = 1,
    MSG_OFFER = 2,
    OFF_OP = 0,
    OFF_HTYPE = 1,
    OFF_HLEN = 2,
    OFF_XID = 4,
    OFF_FLAGS = 10,
    OFF_SIADDR = 20,
    OFF_CHADDR = 28,
    OFF_COOKIE = 236,
    OFF_OPTIONS = 240,
};

static const unsigned char COOKIE[4] = {99, 130, 83, 99};

// Writes the highest byte first, as the network expects, whatever the host's own order: 0x01020304
// becomes 1, 2, 3, 4.
static void put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

static uint32_t get32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

size_t dhcpprobe_discover(unsigned char *out, const unsigned char *mac, uint32_t xid)
{
    // Fields not set below must go out as zero, and so must the padding between the end option at
    // offset 247 and the 300 bytes sent.
    memset(out, 0, DHCP_PACKET_CAP);
    out[OFF_OP] = OP_REQUEST;
    out[OFF_HTYPE] = HTYPE_ETHER;
    out[OFF_HLEN] = 6;
    put32(out + OFF_XID, xid);
    // The answer comes as a broadcast: this asker has no address to be
    // answered at, and may share port 68 with the unit's own client.
    out[OFF_FLAGS] = FLAG_BROADCAST >> 8;
    memcpy(out + OFF_CHADDR, mac, 6);
    memcpy(out + OFF_COOKIE, COOKIE, 4);
    unsigned char *o = out + OFF_OPTIONS;
    *o++ = OPT_MSG_TYPE;
    *o++ = 1;
    *o++ = MSG_DISCOVER;
    *o++ = OPT_PARAMS;
    *o++ = 2;
    *o++ = 1;                                      // subnet mask
    *o++ = 3;                                      // router
    *o++ = OPT_END;
    // Some servers ignore a BOOTP packet shorter than 300 bytes.
    return 300;
}

int dhcpprobe_offer_parse(const unsigned char *pkt, size_t n, uint32_t xid, char *server, size_t cap)
{
    // The length is tested first, since the fixed offsets read here and below reach up to byte
    // 239.
    if (n < DHCP_PACKET_MIN || pkt[OFF_OP] != OP_REPLY || get32(pkt + OFF_XID) != xid ||
        memcmp(pkt + OFF_COOKIE, COOKIE, 4) != 0)
        return 0;
    int type = 0;
    const unsigned char *id = nullptr;
    for (size_t i = OFF_OPTIONS; i < n;) {
        unsigned char code = pkt[i];
        if (code == OPT_END)
            break;
        if (code == OPT_PAD) {
            i++;
            continue;
        }
        // Both the length byte and the data it announces must lie inside the packet. With n = 250,
        // an option at 248 with length 1 would end at 251, so the packet is refused.
        if (i + 1 >= n || i + 2 + pkt[i + 1] > n)
            return 0;
        unsigned char len = pkt[i + 1];
        if (code == OPT_MSG_TYPE && len == 1)
            type = pkt[i + 2];
        else if (code == OPT_SERVER_ID && len == 4)
            id = pkt + i + 2;
        i += 2 + (size_t)len;
    }
    if (type != MSG_OFFER)
        return 0;
    struct in_addr a;
    // The four bytes are already in network order and may sit at an odd offset, hence a plain
    // copy. A server buffer too small for the text makes the result 0.
    memcpy(&a.s_addr, id ? id : pkt + OFF_SIADDR, 4);
    return inet_ntop(AF_INET, &a, server, (socklen_t)cap) != nullptr;
}

// The interface's hardware address; 0 or -1.
static int iface_hwaddr(int fd, const char *iface, unsigned char *mac)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // The name must leave room for its closing zero; errno is set by hand because the caller
    // reports it.
    if (strlen(iface) >= sizeof ifr.ifr_name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(ifr.ifr_name, iface);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0)
        return -1;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int dhcpprobe_ask(const char *iface, int wait_ms, char *server, size_t cap)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // rc stays -1 until the discover is sent, so each early jump to done reports failure.
    int one = 1, rc = -1;
    unsigned char mac[6];
    unsigned char pkt[DHCP_PACKET_CAP];
    char tok[40];
    uint32_t xid = 0;
    struct sockaddr_in me, all;
    memset(&me, 0, sizeof me);
    me.sin_family = AF_INET;
    me.sin_port = htons(CLIENT_PORT);
    all = me;
    all.sin_port = htons(SERVER_PORT);
    all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    // Port 68 needs only the capability to bind low ports; the device
    // binding needs no capability on a socket not yet bound to one.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface, (socklen_t)strlen(iface)) != 0 ||
        iface_hwaddr(fd, iface, mac) != 0 || bind(fd, (struct sockaddr *)&me, sizeof me) != 0 ||
        hex_token(tok, sizeof tok) == 0)
        goto done;
    // Eight hex digits fill the 32 bits, first digit highest: "0000001f" gives 31.
    for (int i = 0; i < 8; i++)
        xid = xid << 4 | (uint32_t)(tok[i] <= '9' ? tok[i] - '0' : tok[i] - 'a' + 10);
    {
        size_t len = dhcpprobe_discover(pkt, mac, xid);
        if (sendto(fd, pkt, len, 0, (struct sockaddr *)&all, sizeof all) != (ssize_t)len)
            goto done;
    }
    rc = 0;
    // The deadline is fixed once, so unrelated packets cannot prolong the wait.
    for (int64_t end = mono_ms() + wait_ms;;) {
        int64_t left = end - mono_ms();
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0)
            continue;
        ssize_t n = recv(fd, pkt, sizeof pkt, 0);
        if (n > 0 && dhcpprobe_offer_parse(pkt, (size_t)n, xid, server, cap)) {
            rc = 1;
            break;
        }
    }
done:
    // close may overwrite errno, which tells the caller why the question failed.
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}
