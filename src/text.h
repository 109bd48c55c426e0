// Text helpers at the bottom of the house: the growable string builder,
// bounded appends into fixed buffers, ASCII helpers and the form/URL codecs.
// Returns: yes/no as 1/0; appends return nothing (a StrBuf says failed, a bounded buffer says cut).
#pragma once
#include <cstddef>
#include <cstdint>

// Growable byte buffer; data[len] is always NUL once storage exists.
struct StrBuf {
    char *data;
    size_t len;
    size_t cap;
    int failed;                                    // 1 once memory ran out; appends are then dropped
};

extern int g_serving;                              // set once serving: out of memory then fails a buffer, not the process

void sb_init(StrBuf *sb);                          // fresh 256-byte empty buffer; out of memory as sb_catn
void sb_catn(StrBuf *sb, const void *bytes, size_t n); // append n raw bytes; out of memory exits, or sets failed once serving
void sb_cat(StrBuf *sb, const char *text);         // append a NUL-terminated text
void sb_catf(StrBuf *sb, const char *fmt, ...) __attribute__((format(printf, 2, 3))); // append formatted text
void sb_cat_esc(StrBuf *sb, const char *text);     // append text with & < > " ' escaped (safe in either kind of attribute)
void sb_cat_json(StrBuf *sb, const char *text);    // append text as a quoted JSON string; bad UTF-8 becomes U+FFFD
void sb_free(StrBuf *sb);                          // release storage, zero all fields

// Bounded appending into a fixed buffer: p never passes end, and cut is
// set when something did not fit. A cut result must not be sent.
struct FixedBuf {
    char *p;
    char *end;
    int cut;
};

void out_catn(FixedBuf *o, const void *bytes, size_t n); // append n bytes, or as many as fit
void out_cat(FixedBuf *o, const char *text);       // append a NUL-terminated text
void out_uint(FixedBuf *o, uint64_t v, int base);  // append v in base 10 or 16 (lower case)
int out_ok(const FixedBuf *o);                     // 1 when nothing was cut

// ASCII helpers.
void lc(char *s);                                  // ASCII lower-case in place
int str_has_ci(const char *hay, const char *needle); // 1 when needle occurs in hay, ASCII case ignored
int str_eq_ct(const char *a, const char *b);       // 1 when a equals the secret b; time depends on lengths only
void str_cut(char *dst, size_t size, const char *src); // copy src cut to size-1 bytes, NUL-terminated
void str_cut_utf8(char *dst, size_t size, const char *src); // as str_cut, but a UTF-8 character is kept whole or left out
int hex_digit(int c);                              // value of a hex digit, -1 for any other byte

// Form codecs (application/x-www-form-urlencoded).
struct KeyValue {
    char *key;
    char *value;
};

void url_decode(char *s);                          // decode in place; '+' is a space
void url_encode(StrBuf *sb, const char *s);        // append with unreserved bytes kept, others %XX
int parse_kv(char *s, KeyValue *kv, int max);      // split s in place; returns pairs filled
const char *kv_get(const KeyValue *kv, int n, const char *name); // first value for name, or null
