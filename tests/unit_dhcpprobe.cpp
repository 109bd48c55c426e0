// The DHCP probe's packets: the discover it sends, and the offers it reads
// from whatever answers on the network, which may be anything at all.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dhcpprobe.h"
#include "testutil.h"

static const unsigned char MAC[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x07};
static const uint32_t XID = 0x1a2b3c4d;

// An offer-shaped reply: BOOTP head with xid and the magic cookie, the
// next-server field at 10.0.0.9, then the options given.
static std::string reply(const std::string &options, uint32_t xid = XID, unsigned char op = 2)
{
    std::string p(240, '\0');
    p[0] = (char)op;
    p[1] = 1;
    p[2] = 6;
    p[4] = (char)(xid >> 24);
    p[5] = (char)(xid >> 16);
    p[6] = (char)(xid >> 8);
    p[7] = (char)xid;
    p[20] = 10;
    p[23] = 9;
    p[236] = 99;
    p[237] = (char)130;
    p[238] = 83;
    p[239] = 99;
    return p + options;
}

static const std::string OFFER = S("\x35\x01\x02");
static const std::string SERVER_ID = S("\x36\x04\xc0\xa8\x80\x01");
static const std::string END = S("\xff");

TEST(DhcpProbe, DiscoverAsksForABroadcastOffer)
{
    unsigned char out[DHCP_PACKET_CAP];
    memset(out, 0xee, sizeof out);
    size_t n = dhcpprobe_discover(out, MAC, XID);
    ASSERT_GE(n, 300u);
    ASSERT_LE(n, (size_t)DHCP_PACKET_CAP);
    EXPECT_EQ(out[0], 1);                          // a request
    EXPECT_EQ(out[1], 1);                          // Ethernet
    EXPECT_EQ(out[2], 6);
    EXPECT_EQ(out[4] << 24 | out[5] << 16 | out[6] << 8 | out[7], (int)XID);
    EXPECT_EQ(out[10], 0x80);                      // answer by broadcast
    EXPECT_EQ(memcmp(out + 28, MAC, 6), 0);
    EXPECT_EQ(memcmp(out + 236, "\x63\x82\x53\x63", 4), 0);
    EXPECT_EQ(memcmp(out + 240, "\x35\x01\x01", 3), 0); // DISCOVER
    // Every byte past the options is zero: nothing of an earlier packet.
    for (size_t i = 248; i < n; i++)
        ASSERT_EQ(out[i], 0) << i;
}

TEST(DhcpProbe, OffersAreReadStrictly)
{
    struct Row {
        const char *name;
        std::string pkt;
        int offer;
        const char *server;
    } rows[] = {
        {"offer naming its server", reply(OFFER + SERVER_ID + END), 1, "192.168.128.1"},
        {"server named before the type", reply(SERVER_ID + OFFER + END), 1, "192.168.128.1"},
        {"no server option: next-server field", reply(OFFER + END), 1, "10.0.0.9"},
        {"pads between options", reply(S("\0\0") + OFFER + S("\0") + SERVER_ID + END), 1, "192.168.128.1"},
        {"no end option: the packet's end", reply(OFFER + SERVER_ID), 1, "192.168.128.1"},
        {"options after the end are not read", reply(END + OFFER), 0, ""},
        {"an ACK is no offer", reply(S("\x35\x01\x05") + SERVER_ID + END), 0, ""},
        {"no message type", reply(SERVER_ID + END), 0, ""},
        {"another transaction", reply(OFFER + SERVER_ID + END, XID + 1), 0, ""},
        {"a request, not a reply", reply(OFFER + SERVER_ID + END, XID, 1), 0, ""},
        {"wrong cookie", [] {
             std::string p = reply(OFFER + END);
             p[239] = 0;
             return p;
         }(), 0, ""},
        {"shorter than a BOOTP head", reply("").substr(0, 239), 0, ""},
        {"an option's length past the end", reply(OFFER + S("\x36\x04\xc0\xa8")), 0, ""},
        {"an option's length byte missing", reply(OFFER + S("\x36")), 0, ""},
        {"a server option of another length", reply(OFFER + S("\x36\x03\x01\x02\x03") + END), 1, "10.0.0.9"},
        {"a type option of another length", reply(S("\x35\x02\x02\x02") + END), 0, ""},
        {"the last offer type counts", reply(OFFER + S("\x35\x01\x05") + END), 0, ""},
        {"a long unknown option is stepped over", reply(S("\x2b\xff") + std::string(255, 'x') + OFFER + END), 1,
         "10.0.0.9"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char server[16];
        strcpy(server, "");
        char *in = guarded_copy(row.pkt);
        EXPECT_EQ(dhcpprobe_offer_parse((const unsigned char *)in, row.pkt.size(), XID, server, sizeof server),
                  row.offer);
        if (row.offer) {
            EXPECT_STREQ(server, row.server);
        }
    }
}

// The server's address does not fit the caller's buffer: no offer read.
TEST(DhcpProbe, AServerTooLongForTheBufferIsNoOffer)
{
    std::string pkt = reply(OFFER + SERVER_ID + END);
    char server[8];
    EXPECT_EQ(dhcpprobe_offer_parse((const unsigned char *)pkt.data(), pkt.size(), XID, server, sizeof server), 0);
}

// A question that cannot be asked says so rather than "no server".
TEST(DhcpProbe, AnInterfaceThatIsNotThereCannotBeAsked)
{
    char server[16];
    errno = 0;
    EXPECT_EQ(dhcpprobe_ask("brindlet-none0", 100, server, sizeof server), -1);
    EXPECT_NE(errno, 0);
}
