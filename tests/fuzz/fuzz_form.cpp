// Form bodies: field splitting, percent decoding and look-up.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "text.h"

enum { FORM_FIELDS = 16 };

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // text holds one extra byte for the terminator that both parsers need.
    char *text = (char *)malloc(size + 1);
    char *copy = (char *)malloc(size + 1);
    if (!text || !copy)
        abort();
    memcpy(text, data, size);
    text[size] = '\0';
    // url_decode rewrites its buffer, so it gets a copy and parse_kv still sees the raw input. The
    // length taken next stops at the first zero byte: "a", zero, "b" has size 3 but len 1.
    memcpy(copy, text, size + 1);
    size_t len = strlen(text);

    // Decoding only ever shrinks the text, in place.
    url_decode(copy);
    if (strlen(copy) > len)
        abort();

    KeyValue kv[FORM_FIELDS];
    int n = parse_kv(text, kv, FORM_FIELDS);
    if (n < 0 || n > FORM_FIELDS)
        abort();
    // An empty value may sit on the terminator, so text + len itself is allowed.
    for (int i = 0; i < n; i++)
        if (kv[i].key < text || kv[i].key > text + len || kv[i].value < text ||
            kv[i].value > text + len)
            abort();
    const char *pw = kv_get(kv, n, "password");
    if (pw && strlen(pw) > len)
        abort();
    free(text);
    free(copy);
    return 0;
}
