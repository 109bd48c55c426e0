// Password hashing: SHA-256, HMAC-SHA-256, PBKDF2-HMAC-SHA-256 and the
// stored password record, one text line
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
// Returns: yes/no as 1/0; success as 0/-1.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
    SHA256_LEN = 32,                               // digest bytes
    SHA256_BLOCK = 64,                             // bytes per compression
    PW_SALT_LEN = 16,                              // random salt bytes per record
    PW_HASH_LEN = 32,                              // derived key bytes per record
    PW_MAX_ITERATIONS = 10000000,                  // larger counts in a record are refused as damage
    PW_RECORD_MAX = 128,                           // record text plus NUL always fits this
};

// Iterations of a new record, for about 0.1 s per password on the unit:
// a guess then costs an attacker as much, while a login stays quick. Each
// iteration is two SHA-256 compressions. Measured on the x86-64 build
// machine (Release, -O2): 570-590 ns per iteration at best, about 0.023 s
// for this count. An embedded AArch64 Cortex-A core runs this plain C code
// about 4-5 times slower (in-order, lower clock, no SHA instructions used),
// which gives 0.09-0.12 s on the unit.
enum { PW_ITERATIONS = 40000 };

struct Sha256 {
    uint32_t h[8];
    uint64_t total;                                // bytes absorbed so far
    uint8_t block[SHA256_BLOCK];
    size_t used;                                   // bytes waiting in block
};

// The fields of a record.
struct PwRecord {
    uint32_t iterations;
    uint8_t salt[PW_SALT_LEN];
    uint8_t hash[PW_HASH_LEN];
};

void sha256_init(Sha256 *s);                       // fresh state
void sha256_update(Sha256 *s, const void *data, size_t len); // absorb len bytes; pieces may be any size
void sha256_final(Sha256 *s, uint8_t out[SHA256_LEN]); // digest into out; s is wiped and needs sha256_init again
void sha256(const void *data, size_t len, uint8_t out[SHA256_LEN]); // digest of data in one call
void hmac_sha256(const void *key, size_t klen, const void *msg, size_t mlen,
                 uint8_t out[SHA256_LEN]);         // HMAC of msg under key (keys over 64 bytes are hashed first)
// dklen bytes derived into out; 0, or -1 (out untouched) when iterations is 0 or dklen above 2^32-1 blocks.
int pbkdf2_sha256(const void *pass, size_t plen, const void *salt, size_t slen, uint32_t iterations,
                  uint8_t *out, size_t dklen);

int pw_parse(const char *record, PwRecord *out);   // 0 with out filled from a well-formed record (one trailing "\n" allowed), else -1
int pw_format(const PwRecord *r, char *out, size_t cap); // 0 with r's record text (no newline) in out; -1 if cap is short or iterations out of range
int pw_make(const char *password, char *out, size_t cap); // 0 with a new record (fresh salt, PW_ITERATIONS) in out; -1 if no randomness or cap short
int pw_check(const char *password, const char *record); // 1 when password matches record; 0 otherwise or when record is malformed
