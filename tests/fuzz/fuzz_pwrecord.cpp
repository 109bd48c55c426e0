// The stored password record: pw_parse, pw_format and pw_check.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pwhash.h"

static const char FUZZ_PASSWORD[] = "password";
// pw_check runs only on records with this many iterations or fewer: the
// parser accepts up to ten million, seconds of work for one input.
enum { FUZZ_CHECK_ITERATIONS = 64 };

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = (char *)malloc(size + 1);
    if (!text)
        abort();
    memcpy(text, data, size);
    text[size] = '\0';
    size_t len = strlen(text);

    PwRecord r;
    if (pw_parse(text, &r) != 0) {
        if (pw_check(FUZZ_PASSWORD, text) != 0)
            abort();
        free(text);
        return 0;
    }
    if (r.iterations < 1 || r.iterations > PW_MAX_ITERATIONS)
        abort();
    // A record has one spelling: written back it is the same text, less
    // the newline the parser lets through.
    char out[PW_RECORD_MAX];
    if (pw_format(&r, out, sizeof out) != 0)
        abort();
    size_t n = strlen(out);
    if (!(len == n || (len == n + 1 && text[n] == '\n')) || memcmp(out, text, n) != 0)
        abort();

    if (r.iterations <= FUZZ_CHECK_ITERATIONS) {
        uint8_t want[PW_HASH_LEN];
        if (pbkdf2_sha256(FUZZ_PASSWORD, strlen(FUZZ_PASSWORD), r.salt, sizeof r.salt, r.iterations, want,
                          sizeof want) != 0)
            abort();
        if (pw_check(FUZZ_PASSWORD, text) != (memcmp(want, r.hash, sizeof want) == 0))
            abort();
    }
    free(text);
    return 0;
}
