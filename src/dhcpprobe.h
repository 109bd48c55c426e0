// Asks the machine network whether a DHCP server already answers there:
// one DHCP discover broadcast on an interface, the offers read for a
// short while. Used before a unit is made the network's router, since
// two DHCP servers on one network hand out clashing addresses.
// Returns: yes/no as 1/0, -1 (errno) when the question could not be asked; lengths in bytes.
#pragma once
#include <cstddef>
#include <cstdint>

enum { DHCP_PACKET_MIN = 240, DHCP_PACKET_CAP = 576 };

// A DISCOVER from mac (6 bytes) with transaction xid, asking for a
// broadcast answer, into out (DHCP_PACKET_CAP bytes); its length.
size_t dhcpprobe_discover(unsigned char *out, const unsigned char *mac, uint32_t xid);
// 1 when pkt[0..n) is an OFFER for xid; the server's identifier (option
// 54, else the packet's next-server field) as dotted text into server.
int dhcpprobe_offer_parse(const unsigned char *pkt, size_t n, uint32_t xid, char *server, size_t cap);
// 1 when a server offered within wait_ms (its address in server), 0 when
// none did, -1 when the question could not be asked (errno says why).
int dhcpprobe_ask(const char *iface, int wait_ms, char *server, size_t cap);
