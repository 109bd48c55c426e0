// Kernel ARP table text into entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tables.h"

// Turns arbitrary bytes into a C string, parses it, and aborts if the entry count, a field's
// terminator or a state is out of bounds.
enum { ARP_MAX = 16 };

static void check_field(const char *s, size_t cap)
{
    // strnlen stops at cap, so an unterminated field is caught without reading past it.
    if (strnlen(s, cap) >= cap)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The extra byte holds the terminator, as fuzz input has none; size 0 becomes "".
    char *text = (char *)malloc(size + 1);
    if (!text)
        abort();
    memcpy(text, data, size);
    text[size] = '\0';
    ArpEntry out[ARP_MAX];
    int n = parse_arp(text, out, ARP_MAX);
    if (n < 0 || n > ARP_MAX)
        abort();
    for (int i = 0; i < n; i++) {
        check_field(out[i].ip, sizeof out[i].ip);
        check_field(out[i].mac, sizeof out[i].mac);
        check_field(out[i].dev, sizeof out[i].dev);
        if (strcmp(out[i].state, "yes") != 0 && strcmp(out[i].state, "stale") != 0)
            abort();
    }
    free(text);
    return 0;
}
