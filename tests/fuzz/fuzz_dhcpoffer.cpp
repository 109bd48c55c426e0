// A DHCP reply from the network, read as the probe reads offers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dhcpprobe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > DHCP_PACKET_CAP)
        return 0;
    // A copy of its own size, so a read past the end is caught.
    unsigned char *pkt = (unsigned char *)malloc(size ? size : 1);
    if (!pkt)
        abort();
    memcpy(pkt, data, size);
    char server[16];
    memset(server, 'x', sizeof server);
    uint32_t xid = size >= 8 ? (uint32_t)data[4] << 24 | (uint32_t)data[5] << 16 | (uint32_t)data[6] << 8 | data[7] : 0;
    int rc = dhcpprobe_offer_parse(pkt, size, xid, server, sizeof server);
    if (rc != 0 && rc != 1)
        abort();
    if (rc == 1 && strnlen(server, sizeof server) >= sizeof server)
        abort();
    free(pkt);
    return 0;
}
