/*
 * Hashes passwords and checks them, with SHA-256, HMAC and PBKDF2 built up in layers. compress is
 * the core: the Sha256 calls feed it blocks in the order init, update, final; hmac_key prepares
 * two states from a key, and pbkdf2_sha256 runs its rounds from copies of those states. pw_make
 * writes the result as one text line of scheme, iteration count, salt and hash, parted by dollar
 * signs. pw_check parses such a line and derives the hash again from the values in it.
 */
#include "pwhash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>

static const char PW_SCHEME[] = "pbkdf2-sha256";
static const char HEX_DIGITS[] = "0123456789abcdef";
enum { PW_ITER_DIGITS = 8 };                       // digits of PW_MAX_ITERATIONS

// One word for each round of compress. A change to any of them, or to H0, would change the
// digests, and stored records would stop matching.
static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static const uint32_t H0[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must be 1 to 31, since shifting a 32-bit value by 32 is undefined; the calls here use 2 to 25.
static inline uint32_t ror(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

static inline uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Mixes one 64-byte block into h, in place. The 16 words of the block are stretched to 64, one for
// each round, and the sums wrap modulo 2 to the power 32.
static void compress(uint32_t h[8], const uint8_t block[SHA256_BLOCK])
{
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = k + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

void sha256_init(Sha256 *s)
{
    memcpy(s->h, H0, sizeof s->h);
    s->total = 0;
    s->used = 0;
}

// Between calls used stays below 64 and block holds that many bytes still to be hashed. With 60
// waiting, 10 more bytes fill the block with 4, compress it and leave 6 behind, so used becomes 6.
void sha256_update(Sha256 *s, const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    s->total += len;
    if (s->used > 0) {
        size_t take = SHA256_BLOCK - s->used;
        if (take > len)
            take = len;
        memcpy(s->block + s->used, p, take);
        s->used += take;
        p += take;
        len -= take;
        if (s->used < SHA256_BLOCK)
            return;
        compress(s->h, s->block);
        s->used = 0;
    }
    for (; len >= SHA256_BLOCK; p += SHA256_BLOCK, len -= SHA256_BLOCK)
        compress(s->h, p);
    if (len > 0)
        memcpy(s->block, p, len);
    s->used = len;
}

void sha256_final(Sha256 *s, uint8_t out[SHA256_LEN])
{
    uint64_t bits = s->total * 8;
    // There is room for this byte, as used is below 64. With 55 bytes waiting it makes 56 and the
    // length still fits; with 56 it makes 57 and a second block is needed.
    s->block[s->used++] = 0x80;
    // The length takes the last 8 bytes; without room for it the padding
    // runs into one more block.
    if (s->used > SHA256_BLOCK - 8) {
        memset(s->block + s->used, 0, SHA256_BLOCK - s->used);
        compress(s->h, s->block);
        s->used = 0;
    }
    memset(s->block + s->used, 0, SHA256_BLOCK - 8 - s->used);
    store_be32(s->block + 56, (uint32_t)(bits >> 32));
    store_be32(s->block + 60, (uint32_t)bits);
    compress(s->h, s->block);
    for (int i = 0; i < 8; i++)
        store_be32(out + 4 * i, s->h[i]);
    // The state is wiped, so it needs sha256_init before it is used again. Unlike a plain memset,
    // this call is not optimised away.
    explicit_bzero(s, sizeof *s);
}

void sha256(const void *data, size_t len, uint8_t out[SHA256_LEN])
{
    Sha256 s;
    sha256_init(&s);
    sha256_update(&s, data, len);
    sha256_final(&s, out);
}

// The two HMAC states after their padded key block: every message under
// the same key starts from these, so PBKDF2 pays for the key once.
struct HmacKey {
    Sha256 inner;
    Sha256 outer;
};

// Keys over 64 bytes are replaced by their 32-byte digest, shorter ones filled up with zeros. Each
// state takes in exactly one block, so used is 0 afterwards and h alone carries the key, which
// pbkdf2_rounds relies on when it copies only h.
static void hmac_key(HmacKey *hk, const void *key, size_t klen)
{
    uint8_t pad[SHA256_BLOCK];
    memset(pad, 0, sizeof pad);
    if (klen > SHA256_BLOCK)
        sha256(key, klen, pad);
    else if (klen > 0)
        memcpy(pad, key, klen);
    for (size_t i = 0; i < sizeof pad; i++)
        pad[i] ^= 0x36;
    sha256_init(&hk->inner);
    sha256_update(&hk->inner, pad, sizeof pad);
    // XOR with both constants at once turns key^0x36 into key^0x5c without loading the key again.
    for (size_t i = 0; i < sizeof pad; i++)
        pad[i] ^= 0x36 ^ 0x5c;
    sha256_init(&hk->outer);
    sha256_update(&hk->outer, pad, sizeof pad);
    explicit_bzero(pad, sizeof pad);
}

void hmac_sha256(const void *key, size_t klen, const void *msg, size_t mlen, uint8_t out[SHA256_LEN])
{
    HmacKey hk;
    uint8_t inner[SHA256_LEN];
    hmac_key(&hk, key, klen);
    sha256_update(&hk.inner, msg, mlen);
    sha256_final(&hk.inner, inner);
    sha256_update(&hk.outer, inner, sizeof inner);
    sha256_final(&hk.outer, out);
    explicit_bzero(&hk, sizeof hk);
    explicit_bzero(inner, sizeof inner);
}

// In PBKDF2 every message after the 64-byte key block is one 32-byte
// digest, so one block holds it whole: the digest, then 0x80, zeros and the
// length of 96 bytes in bits, which stay the same from round to round.
static void pad_after_key(uint8_t block[SHA256_BLOCK])
{
    memset(block + SHA256_LEN, 0, SHA256_BLOCK - SHA256_LEN);
    block[SHA256_LEN] = 0x80;
    // (64 + 32) * 8 = 768 bits: the key block counts towards the length though it is already in
    // the state.
    store_be32(block + 60, (SHA256_BLOCK + SHA256_LEN) * 8);
}

static void put_digest(uint8_t block[SHA256_BLOCK], const uint32_t digest[8])
{
    for (int i = 0; i < 8; i++)
        store_be32(block + 4 * i, digest[i]);
}

// U_2 .. U_c of one PBKDF2 block, folded into t, each one inner and one
// outer compression from the prepared key states.
static void pbkdf2_rounds(const HmacKey *hk, uint32_t u[8], uint32_t t[8], uint32_t iterations)
{
    uint8_t block[SHA256_BLOCK];
    pad_after_key(block);
    // Starts at 1 because U_1 is already in u and t: with iterations 1 nothing is done here, with
    // 1000 there are 999 rounds of two compressions each.
    for (uint32_t c = 1; c < iterations; c++) {
        // u must be saved into block first, as it then becomes the working state and is
        // overwritten by the key state.
        put_digest(block, u);
        memcpy(u, hk->inner.h, sizeof hk->inner.h);
        compress(u, block);
        put_digest(block, u);
        memcpy(u, hk->outer.h, sizeof hk->outer.h);
        compress(u, block);
        for (int i = 0; i < 8; i++)
            t[i] ^= u[i];
    }
    explicit_bzero(block, sizeof block);
}

// Writes dklen bytes in pieces of 32: for 40, block 1 gives 32 bytes and block 2 the first 8 of
// its own. Returns -1 for a zero iteration count or a length beyond what the 32-bit block index
// can number; a dklen of 0 succeeds and writes nothing.
int pbkdf2_sha256(const void *pass, size_t plen, const void *salt, size_t slen, uint32_t iterations,
                  uint8_t *out, size_t dklen)
{
    if (iterations == 0 || (uint64_t)dklen > (uint64_t)0xffffffffu * SHA256_LEN)
        return -1;
    HmacKey hk;
    hmac_key(&hk, pass, plen);
    uint32_t index = 1;
    for (size_t done = 0; done < dklen; done += SHA256_LEN, index++) {
        // U_1 = HMAC(pass, salt || INT(index)) goes the general way.
        uint8_t be[4];
        uint8_t first[SHA256_LEN];
        // A copy, because sha256_final wipes the state it finishes and the next block needs hk
        // intact.
        Sha256 s = hk.inner;
        store_be32(be, index);
        sha256_update(&s, salt, slen);
        sha256_update(&s, be, sizeof be);
        sha256_final(&s, first);
        s = hk.outer;
        sha256_update(&s, first, sizeof first);
        sha256_final(&s, first);

        uint32_t u[8], t[8];
        for (int i = 0; i < 8; i++)
            u[i] = t[i] = load_be32(first + 4 * i);
        pbkdf2_rounds(&hk, u, t, iterations);
        for (int i = 0; i < 8; i++)
            store_be32(first + 4 * i, t[i]);
        size_t n = dklen - done;
        if (n > SHA256_LEN)
            n = SHA256_LEN;
        memcpy(out + done, first, n);
        explicit_bzero(first, sizeof first);
        explicit_bzero(u, sizeof u);
        explicit_bzero(t, sizeof t);
    }
    explicit_bzero(&hk, sizeof hk);
    return 0;
}

/* ---- the stored record ---- */

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;                                     // upper case too: the record is written in lower case only
}

// Exactly n bytes of lower-case hex from *p, moving *p past them.
static int take_hex(const char **p, uint8_t *out, size_t n)
{
    const char *s = *p;
    for (size_t i = 0; i < n; i++) {
        // The terminator is not a hex digit, so a text that is too short stops here before
        // anything past its end is read.
        int hi = hex_value(s[2 * i]);
        if (hi < 0)
            return -1;
        int lo = hex_value(s[2 * i + 1]);          // s[2i] was a digit, so s[2i+1] is still inside the text
        if (lo < 0)
            return -1;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    *p = s + 2 * n;
    return 0;
}

// A decimal count from *p without leading zeros, 1..PW_MAX_ITERATIONS.
static int take_count(const char **p, uint32_t *out)
{
    const char *s = *p;
    uint32_t v = 0;
    int n = 0;
    if (*s == '0')
        return -1;
    for (; *s >= '0' && *s <= '9'; s++) {
        // Refusing a ninth digit keeps v below 100000000, so the sum cannot overflow 32 bits.
        if (++n > PW_ITER_DIGITS)
            return -1;
        v = v * 10 + (uint32_t)(*s - '0');
    }
    if (n == 0 || v > PW_MAX_ITERATIONS)
        return -1;
    *out = v;
    *p = s;
    return 0;
}

static int take_char(const char **p, char c)
{
    if (**p != c)
        return -1;
    (*p)++;
    return 0;
}

// Accepts just the form pw_format writes, with at most one newline after it. Parsing goes into r,
// so out is left untouched when a field fails.
int pw_parse(const char *record, PwRecord *out)
{
    PwRecord r;
    const char *p = record;
    size_t scheme = sizeof PW_SCHEME - 1;
    if (strncmp(p, PW_SCHEME, scheme) != 0)
        return -1;
    p += scheme;
    if (take_char(&p, '$') || take_count(&p, &r.iterations) || take_char(&p, '$') ||
        take_hex(&p, r.salt, sizeof r.salt) || take_char(&p, '$') || take_hex(&p, r.hash, sizeof r.hash))
        return -1;
    // The record is a line of a file: its newline may come along.
    if (*p == '\n')
        p++;
    if (*p != '\0')
        return -1;
    *out = r;
    return 0;
}

static void put_hex(char *out, const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = HEX_DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

// The count is held to the range take_count accepts, so a record written here can be read back. A
// buffer too small for the whole text and its terminator is a failure, and out may then hold a
// cut-off record.
int pw_format(const PwRecord *r, char *out, size_t cap)
{
    char salt[2 * PW_SALT_LEN + 1];
    char hash[2 * PW_HASH_LEN + 1];
    if (r->iterations < 1 || r->iterations > PW_MAX_ITERATIONS)
        return -1;
    put_hex(salt, r->salt, sizeof r->salt);
    put_hex(hash, r->hash, sizeof r->hash);
    int n = snprintf(out, cap, "%s$%u$%s$%s", PW_SCHEME, (unsigned)r->iterations, salt, hash);
    if (n < 0 || (size_t)n >= cap)
        return -1;
    return 0;
}

static int random_bytes(uint8_t *out, size_t n)
{
    // Up to 256 bytes come whole or not at all once the pool is ready.
    ssize_t got;
    do
        got = getrandom(out, n, 0);
    while (got < 0 && errno == EINTR);
    return got == (ssize_t)n ? 0 : -1;
}

// Each call draws a new random salt, so the same password gives a different record each time.
int pw_make(const char *password, char *out, size_t cap)
{
    PwRecord r;
    r.iterations = PW_ITERATIONS;
    int rc = -1;
    if (random_bytes(r.salt, sizeof r.salt) == 0 &&
        pbkdf2_sha256(password, strlen(password), r.salt, sizeof r.salt, r.iterations, r.hash,
                      sizeof r.hash) == 0)
        rc = pw_format(&r, out, cap);
    explicit_bzero(&r, sizeof r);
    return rc;
}

// Returns 1 for a match; a record that cannot be parsed counts as no match. The iteration count
// comes from the record, not from PW_ITERATIONS, so records made with another count still verify
// after that constant is changed.
int pw_check(const char *password, const char *record)
{
    PwRecord r;
    uint8_t got[PW_HASH_LEN];
    if (pw_parse(record, &r) != 0)
        return 0;
    if (pbkdf2_sha256(password, strlen(password), r.salt, sizeof r.salt, r.iterations, got, sizeof got) != 0)
        return 0;
    // Every byte is looked at whatever the first difference, so the time
    // taken says nothing about how much of the hash a guess got right.
    uint8_t diff = 0;
    for (size_t i = 0; i < sizeof got; i++)
        diff |= (uint8_t)(got[i] ^ r.hash[i]);
    explicit_bzero(got, sizeof got);
    explicit_bzero(&r, sizeof r);
    return diff == 0;
}
