// Lease-file text into lease records.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tables.h"

enum { LEASES_MAX = 16 };

// strnlen stops at cap, so a result equal to cap means the field holds no terminator.
static void check_field(const char *s, size_t cap)
{
    if (strnlen(s, cap) >= cap)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = (char *)malloc(size + 1);
    if (!text)
        abort();
    memcpy(text, data, size);
    text[size] = '\0';
    Lease out[LEASES_MAX];
    int n = parse_leases(text, out, LEASES_MAX);
    if (n < 0 || n > LEASES_MAX)
        abort();
    // out starts uninitialised, so only the n records that parse_leases reports may be looked at,
    // each text field against its own array size.
    for (int i = 0; i < n; i++) {
        check_field(out[i].ip, sizeof out[i].ip);
        check_field(out[i].mac, sizeof out[i].mac);
        check_field(out[i].hostname, sizeof out[i].hostname);
        check_field(out[i].expires, sizeof out[i].expires);
    }
    free(text);
    return 0;
}
