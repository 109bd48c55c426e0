/*
 * Builds, cuts, compares and decodes text for the rest of the program. The growable builder's
 * appends all end in sb_catn or sb_catf, which ask sb_reserve for room first, so growth, the
 * closing NUL and the out-of-memory rule live in one place. A caller runs sb_init, appends without
 * checking each step, reads failed once at the end and then calls sb_free. The bounded appends
 * work likewise on storage the caller owns, with cut as the flag. The form codecs work in place,
 * and g_serving is the only state shared between calls.
 */
#include "text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log.h"

static const size_t SB_FIRST_CAP = 256;

/* ---- string builder ---- */

int g_serving;

// Before the listener serves, a missing allocation means the unit cannot
// work at all; afterwards it fails only the buffer being built, and the
// one exchange that needed it.
static int sb_oom(StrBuf *sb)
{
    if (!g_serving) {
        log_line("out of memory");
        exit(1);
    }
    // The bytes already built stay owned by the buffer, so sb_free is still due after a failure.
    sb->failed = 1;
    return -1;
}

static int sb_reserve(StrBuf *sb, size_t n)
{
    // Once one append is lost, later ones are refused too; otherwise the text would carry on with
    // a hole in the middle.
    if (sb->failed)
        return -1;
    // The extra byte is for the NUL. If the sum wraps around it comes out smaller than n, which
    // the next test catches.
    size_t need = sb->len + n + 1;
    if (need < n)
        return sb_oom(sb);
    if (need <= sb->cap)
        return 0;
    // Doubling keeps many small appends cheap: with cap 256, len 250 and n 300, need is 551 and
    // cap goes 512, then 1024. A cap of 0, as sb_free leaves it, starts again at the first size.
    size_t cap = sb->cap ? sb->cap * 2 : SB_FIRST_CAP;
    while (cap < need) {
        if (cap > SIZE_MAX / 2)
            return sb_oom(sb);
        cap *= 2;
    }
    // The result goes into p first, because a failed realloc leaves the old block allocated and
    // sb->data must still point to it.
    char *p = (char *)realloc(sb->data, cap);
    if (!p)
        return sb_oom(sb);
    sb->data = p;
    sb->cap = cap;
    return 0;
}

void sb_init(StrBuf *sb)
{
    sb->len = 0;
    sb->cap = 0;
    sb->failed = 0;
    sb->data = (char *)malloc(SB_FIRST_CAP);
    if (!sb->data) {
        sb_oom(sb);
        return;
    }
    sb->data[0] = '\0';
    sb->cap = SB_FIRST_CAP;
}

// The bytes must not lie inside sb's own storage, since growing may move it before the copy.
void sb_catn(StrBuf *sb, const void *bytes, size_t n)
{
    if (sb_reserve(sb, n) != 0)
        return;
    if (n)
        memcpy(sb->data + sb->len, bytes, n);
    sb->len += n;
    sb->data[sb->len] = '\0';
}

void sb_cat(StrBuf *sb, const char *text)
{
    // A part that failed to build arrives as null and adds nothing.
    if (text)
        sb_catn(sb, text, strlen(text));
}

void sb_catf(StrBuf *sb, const char *fmt, ...)
{
    va_list ap, ap2;
    va_start(ap, fmt);
    // Measuring the length uses up ap, so the second pass that writes the text needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    if (sb_reserve(sb, (size_t)n) != 0) {
        va_end(ap2);
        return;
    }
    vsnprintf(sb->data + sb->len, (size_t)n + 1, fmt, ap2);
    va_end(ap2);
    sb->len += (size_t)n;
}

void sb_cat_esc(StrBuf *sb, const char *text)
{
    if (!text)
        return;
    // run marks the start of the stretch not yet copied, so plain text goes over in one piece: a<b
    // is appended as "a", "&lt;" and "b".
    const char *run = text;
    const char *p = text;
    for (; *p; p++) {
        const char *rep = nullptr;
        if (*p == '&')
            rep = "&amp;";
        else if (*p == '<')
            rep = "&lt;";
        else if (*p == '>')
            rep = "&gt;";
        else if (*p == '"')
            rep = "&quot;";
        else if (*p == '\'')
            rep = "&#39;";
        if (!rep)
            continue;
        if (p > run)
            sb_catn(sb, run, (size_t)(p - run));
        sb_cat(sb, rep);
        run = p + 1;
    }
    if (p > run)
        sb_catn(sb, run, (size_t)(p - run));
}

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0: JSON
// must be valid UTF-8, and names come from plates, leases and host names
// that nobody checked for it.
static int utf8_len(const unsigned char *p)
{
    unsigned c = p[0];
    if (c < 0x80)
        return 1;
    int n;
    unsigned min;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // The mask strips the length bits from the lead byte. For E2 82 AC, n is 3 and the mask 0x0F,
    // giving 2, then 0x82, then 0x20AC.
    unsigned cp = c & (0x7F >> n);
    for (int i = 1; i < n; i++) {
        // The closing NUL fails this test as well, so a sequence cut short at the end of the text
        // is never read past it.
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 would give 0, below 0x800), values beyond Unicode and the
    // surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void sb_cat_json(StrBuf *sb, const char *text)
{
    static const char HEX[] = "0123456789abcdef";
    sb_cat(sb, "\"");
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    while (*p) {
        if (*p == '"' || *p == '\\') {
            char e[2] = {'\\', (char)*p};
            sb_catn(sb, e, 2);
            p++;
        } else if (*p < 0x20 || *p == 0x7F) {
            char e[6] = {'\\', 'u', '0', '0', HEX[*p >> 4], HEX[*p & 15]};
            sb_catn(sb, e, 6);
            p++;
        } else {
            int n = utf8_len(p);
            if (n == 0) {
                // Only one byte is skipped, so reading picks up again at the next good character:
                // E2 82 41 gives two replacements and then A.
                sb_cat(sb, "\\ufffd");
                p++;
            } else {
                sb_catn(sb, p, (size_t)n);
                p += n;
            }
        }
    }
    sb_cat(sb, "\"");
}

void sb_free(StrBuf *sb)
{
    free(sb->data);
    sb->data = nullptr;
    sb->len = 0;
    sb->cap = 0;
    sb->failed = 0;
}

/* ---- bounded output ---- */

void out_catn(FixedBuf *o, const void *bytes, size_t n)
{
    // A cut fills the buffer to end, leaving no room, so nothing later can slip in after the gap.
    // No NUL is written.
    size_t room = (size_t)(o->end - o->p);
    if (n > room) {
        n = room;
        o->cut = 1;
    }
    memcpy(o->p, bytes, n);
    o->p += n;
}

void out_cat(FixedBuf *o, const char *text)
{
    out_catn(o, text, strlen(text));
}

void out_uint(FixedBuf *o, uint64_t v, int base)
{
    // Digits are filled from the right; the largest 64-bit value takes 20 in base 10. The loop
    // body runs once even for 0, which prints "0".
    char digits[24];
    int i = (int)sizeof digits;
    do {
        digits[--i] = "0123456789abcdef"[v % (uint64_t)base];
        v /= (uint64_t)base;
    } while (v);
    out_catn(o, digits + i, sizeof digits - (size_t)i);
}

int out_ok(const FixedBuf *o)
{
    return !o->cut;
}

/* ---- ASCII helpers ---- */

void lc(char *s)
{
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z')
            *s = (char)(*s - 'A' + 'a');
}

int str_has_ci(const char *hay, const char *needle)
{
    size_t n = strlen(needle);
    for (const char *p = hay; *p; p++)
        if (strncasecmp(p, needle, n) == 0)
            return 1;
    return 0;
}

int str_eq_ct(const char *a, const char *b)
{
    size_t la = strlen(a);
    size_t lb = strlen(b);
    // Walk the expected text in full whatever the input, so the time
    // taken says nothing about how many leading bytes matched.
    unsigned char diff = (unsigned char)(la != lb);
    for (size_t i = 0; i < lb; i++) {
        // Past the end of a, a zero stands in, so a short input is not read beyond its NUL.
        unsigned char ca = i < la ? (unsigned char)a[i] : 0;
        diff |= (unsigned char)(ca ^ (unsigned char)b[i]);
    }
    return diff == 0;
}

void str_cut(char *dst, size_t size, const char *src)
{
    if (size == 0)
        return;
    // strnlen looks at no more than size - 1 bytes of src, however long it is.
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void str_cut_utf8(char *dst, size_t size, const char *src)
{
    str_cut(dst, size, src);
    size_t n = strlen(dst);
    if (n == strlen(src))
        return;
    // Back over the continuation bytes to the lead byte of the character
    // the cut fell in; that character goes whole.
    size_t k = n;
    while (k > 0 && ((unsigned char)dst[k - 1] & 0xC0) == 0x80)
        k--;
    if (k > 0 && (unsigned char)dst[k - 1] >= 0xC0) {
        unsigned char lead = (unsigned char)dst[k - 1];
        size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        // With size 4, "ab" followed by C3 A9 is first cut to "ab" and C3; one byte of the two is
        // there, so C3 is dropped.
        if (n - (k - 1) < len)
            dst[k - 1] = '\0';
    }
}

/* ---- form codecs ---- */

int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void url_decode(char *s)
{
    char *w = s;
    const char *r = s;
    // The writer never overtakes the reader, since each step writes one byte and reads one or
    // three. A percent sign without two hex digits is kept as it stands.
    while (*r) {
        if (*r == '+') {
            *w++ = ' ';
            r++;
        } else if (*r == '%' && hex_digit((unsigned char)r[1]) >= 0 && hex_digit((unsigned char)r[2]) >= 0) {
            *w++ = (char)(hex_digit((unsigned char)r[1]) * 16 + hex_digit((unsigned char)r[2]));
            r += 3;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
}

void url_encode(StrBuf *sb, const char *s)
{
    // Bytes are taken as unsigned so that one above 0x7F prints as two digits, such as %C3, and
    // not sign-extended.
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
            sb_catn(sb, p, 1);
        else
            sb_catf(sb, "%%%02X", c);
    }
}

// Keys and values point into s, which must outlive them. Empty pieces are skipped, and pairs
// beyond max are ignored.
int parse_kv(char *s, KeyValue *kv, int max)
{
    if (max <= 0)
        return 0;
    int n = 0;
    char *p = s;
    while (*p && n < max) {
        while (*p == '&')
            p++;
        if (!*p)
            break;
        char *piece = p;
        char *amp = strchr(p, '&');
        if (amp) {
            *amp = '\0';
            p = amp + 1;
        } else {
            p = piece + strlen(piece);
        }
        char *eq = strchr(piece, '=');
        if (eq) {
            *eq = '\0';
            kv[n].value = eq + 1;
        } else {
            // Without an equals sign the value is the empty text at the end of the piece, so it is
            // never null.
            kv[n].value = piece + strlen(piece);
        }
        kv[n].key = piece;
        // Decoding comes after the splitting, so an encoded %26 or %3D becomes part of the text
        // and not a separator.
        url_decode(kv[n].key);
        url_decode(kv[n].value);
        n++;
    }
    return n;
}

const char *kv_get(const KeyValue *kv, int n, const char *name)
{
    for (int i = 0; i < n; i++)
        if (strcmp(kv[i].key, name) == 0)
            return kv[i].value;
    return nullptr;
}
