// Support library: string builder, output, command runner, form codecs,
// system readers, lease/ARP tables and a few shared routines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct iovec;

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
void sb_cat_esc(StrBuf *sb, const char *text);     // append text with & < > escaped
void sb_free(StrBuf *sb);                          // release storage, zero all fields
int write_all(int fd, const void *bytes, size_t n); // 0 when all n bytes written, -1 on error
int write_allv(int fd, struct iovec *iov, int cnt); // as write_all over cnt parts (iov is consumed)
int64_t mono_ms(void);                             // monotonic clock in milliseconds
// Bounded appending into a fixed buffer: p never passes end, and cut is
// set when something did not fit.
struct Out {
    char *p;
    char *end;
    int cut;
};

void out_catn(Out *o, const void *bytes, size_t n); // append n bytes, or as many as fit
void out_cat(Out *o, const char *text);            // append a NUL-terminated text
void out_uint(Out *o, uint64_t v, int base);       // append v in base 10 or 16 (lower case)
void lc(char *s);                                  // ASCII lower-case in place
int str_has_ci(const char *hay, const char *needle); // 1 when needle occurs in hay, ASCII case ignored

// Command runner: never through a shell; argv[0] is looked up along PATH.
int run_capture(char *const argv[], int timeout_ms, StrBuf *out); // exit code, or -1 (signal, kill, no child)
// Null-ended list of at most 23 strings, output discarded; as run_capture.
int run_cmd(int timeout_ms, const char *program, ...);

// Form codecs (application/x-www-form-urlencoded).
struct KeyValue {
    char *key;
    char *value;
};

void url_decode(char *s);                          // decode in place; '+' is a space
void url_encode(StrBuf *sb, const char *s);        // append with unreserved bytes kept, others %XX
int parse_kv(char *s, KeyValue *kv, int max);      // split s in place; returns pairs filled
const char *kv_get(const KeyValue *kv, int n, const char *name); // first value for name, or null

// System readers.
int read_text_file(const char *path, char *buf, size_t size); // bytes read (NUL added), -1 if not openable
void fmt_uptime(char *buf, size_t size);           // "Nd HH:MM" since boot, or "?"
void utc_now(char *buf, size_t size);              // "YYYY-MM-DD HH:MM:SS UTC"
char *iface_mac(const char *ifname, char *out, size_t size); // kernel's MAC text or "?"; returns out

// DHCP lease file and kernel ARP table.
struct Lease {
    char ip[64];
    char mac[64];
    char hostname[128];
    char expires[64];
};

struct ArpEntry {
    char ip[64];
    char mac[64];
    char dev[32];
    char state[8];
};

int parse_leases(char *text, Lease *out, int max);  // lease-file text (cut in place) into records; count
int parse_arp(char *text, ArpEntry *out, int max);  // /proc/net/arp text (cut in place) into records; count
int read_leases(Lease *out, int max);              // records from LEASE_PATH; 0 when none
int read_arp(ArpEntry *out, int max);              // records from /proc/net/arp; 0 when none
int probe_alive(const char *ip);                   // 1 when ip shows a completed ARP entry within ~2.4 s
int unit_lease_ip(char *out, size_t outsz);        // 1 and the address when UNIT_MAC holds a lease

// Shared routines.
void http_date(char *out, size_t cap);             // current time as an IMF-fixdate
int hex_token(char *out, size_t size);             // 1 with 32 hex digits from /dev/urandom, else 0
int tcp_connect(const char *host, int port, int timeout_ms); // blocking connected IPv4 socket, or -1
uint32_t crc32z(const void *data, size_t len);     // CRC-32/ISO-HDLC; 0 for len 0
int str_eq_ct(const char *a, const char *b);       // 1 when a equals the secret b; time depends on lengths only
void str_cut(char *dst, size_t size, const char *src); // copy src cut to size-1 bytes, NUL-terminated
