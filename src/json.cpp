// The reader of a unit's JSON status: just enough for a status object,
// strict about the grammar so that a cut or garbled answer counts as no
// answer.
#include "json.h"

#include <cstring>

#include "text.h"

// Walks the text once with a cursor and an end, checking the grammar while it copies the few
// wanted members into a UnitStatus. json_status_parse drives the outer object and hands each
// member to js_member, which takes a value when its key and first character match and sends the
// rest through js_skip. The small readers share one contract: 1 with the cursor past what they
// read, 0 for malformed text. A failure anywhere travels up and blanks the status, so half-filled
// fields do not reach the caller.
enum {
    JSON_DEPTH_MAX = 32,
    KEY_CAP = 32,
};

// p moves towards end and never passes it. The text need not end in NUL, so a read of *p has to
// follow a check against end.
struct Js {
    const char *p;
    const char *end;
};

// Takes just the four blanks JSON allows. It may leave the cursor at the end, so callers check
// again before they read.
static void js_ws(Js *j)
{
    while (j->p < j->end && (*j->p == ' ' || *j->p == '\t' || *j->p == '\n' || *j->p == '\r'))
        j->p++;
}

// Four hex digits, the highest first. The cursor and *cp change only when all four are good.
static int js_hex4(Js *j, unsigned *cp)
{
    if (j->end - j->p < 4)
        return 0;
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_digit((unsigned char)j->p[i]);
        if (d < 0)
            return 0;
        v = v * 16 + (unsigned)d;
    }
    j->p += 4;
    *cp = v;
    return 1;
}

// Appends one byte while there is room, keeping the text NUL-terminated.
static void put_byte(char *out, size_t cap, size_t *len, unsigned char c)
{
    if (!out || *len + 1 >= cap)
        return;
    out[(*len)++] = (char)c;
    out[*len] = '\0';
}

// Writes one code point as UTF-8 in one to four bytes: U+20AC takes the three-byte branch and
// gives E2 82 AC.
static void put_cp(char *out, size_t cap, size_t *len, unsigned cp)
{
    if (cp < 0x80) {
        put_byte(out, cap, len, (unsigned char)cp);
    } else if (cp < 0x800) {
        put_byte(out, cap, len, (unsigned char)(0xC0 | (cp >> 6)));
        put_byte(out, cap, len, (unsigned char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        put_byte(out, cap, len, (unsigned char)(0xE0 | (cp >> 12)));
        put_byte(out, cap, len, (unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
        put_byte(out, cap, len, (unsigned char)(0x80 | (cp & 0x3F)));
    } else {
        put_byte(out, cap, len, (unsigned char)(0xF0 | (cp >> 18)));
        put_byte(out, cap, len, (unsigned char)(0x80 | ((cp >> 12) & 0x3F)));
        put_byte(out, cap, len, (unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
        put_byte(out, cap, len, (unsigned char)(0x80 | (cp & 0x3F)));
    }
}

// A string at j->p, decoded into out (cut to cap-1 bytes; null skips it).
// *whole is cleared when it did not fit.
static int js_string(Js *j, char *out, size_t cap, int *whole)
{
    size_t len = 0;
    if (out && cap)
        out[0] = '\0';
    if (whole)
        *whole = 1;
    if (j->p >= j->end || *j->p != '"')
        return 0;
    j->p++;
    while (j->p < j->end) {
        unsigned char c = (unsigned char)*j->p++;
        if (c == '"')
            return 1;
        // Control characters must be escaped inside a JSON string, so a raw newline or tab refuses
        // the text.
        if (c < 0x20)
            return 0;
        size_t before = len;
        if (c != '\\') {
            put_byte(out, cap, &len, c);
        } else {
            if (j->p >= j->end)
                return 0;
            char e = *j->p++;
            unsigned cp;
            switch (e) {
            case '"': cp = '"'; break;
            case '\\': cp = '\\'; break;
            case '/': cp = '/'; break;
            case 'b': cp = '\b'; break;
            case 'f': cp = '\f'; break;
            case 'n': cp = '\n'; break;
            case 'r': cp = '\r'; break;
            case 't': cp = '\t'; break;
            case 'u':
                if (!js_hex4(j, &cp))
                    return 0;
                // A pair of surrogates is one character; a lone one, and a
                // NUL that would end the C text early, become U+FFFD.
                if (cp >= 0xD800 && cp <= 0xDBFF && j->end - j->p >= 6 && j->p[0] == '\\' &&
                    j->p[1] == 'u') {
                    // Looks ahead on a copy, so the cursor moves only if a low half really
                    // follows. D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; with
                    // D83D then 0041 the first becomes U+FFFD and the second is read on its own as
                    // "A".
                    Js look = {j->p + 2, j->end};
                    unsigned lo;
                    if (js_hex4(&look, &lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        j->p = look.p;
                    }
                }
                if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0)
                    cp = 0xFFFD;
                break;
            default: return 0;
            }
            put_cp(out, cap, &len, cp);
        }
        // Nothing was added, so the buffer is full. Reading goes on all the same, because the
        // cursor must still get past the closing quote.
        if (whole && out && len == before)
            *whole = 0;
    }
    return 0;
}

// A number; *out holds it when it is a whole number that fits, else -1.
static int js_number(Js *j, int64_t *out)
{
    int neg = 0, whole = 1, fits = 1;
    int64_t v = 0;
    *out = -1;
    if (j->p < j->end && *j->p == '-') {
        neg = 1;
        j->p++;
    }
    if (j->p >= j->end || *j->p < '0' || *j->p > '9')
        return 0;
    // A leading zero stands alone. In "012" the number ends after the 0, and the caller then
    // refuses the 1 where it wants a comma or a closing bracket.
    if (*j->p == '0') {
        j->p++;
    } else {
        while (j->p < j->end && *j->p >= '0' && *j->p <= '9') {
            int d = *j->p++ - '0';
            // Tests before multiplying, as signed overflow is undefined. With v at
            // 922337203685477580 a 7 still fits and gives INT64_MAX, an 8 does not. The digits are
            // read to the end either way, since a huge number is still valid JSON.
            if (v > (INT64_MAX - d) / 10)
                fits = 0;
            else
                v = v * 10 + d;
        }
    }
    if (j->p < j->end && *j->p == '.') {
        whole = 0;
        j->p++;
        if (j->p >= j->end || *j->p < '0' || *j->p > '9')
            return 0;
        while (j->p < j->end && *j->p >= '0' && *j->p <= '9')
            j->p++;
    }
    if (j->p < j->end && (*j->p == 'e' || *j->p == 'E')) {
        whole = 0;
        j->p++;
        if (j->p < j->end && (*j->p == '+' || *j->p == '-'))
            j->p++;
        if (j->p >= j->end || *j->p < '0' || *j->p > '9')
            return 0;
        while (j->p < j->end && *j->p >= '0' && *j->p <= '9')
            j->p++;
    }
    // A fraction or exponent leaves -1 even when the value is whole, as in 1e3. The text counts as
    // well-formed, so the result is still 1.
    if (whole && fits)
        *out = neg ? -v : v;
    return 1;
}

// Compares only after checking that enough bytes are left. What follows the word is judged by the
// caller: "truex" fails there on the x.
static int js_word(Js *j, const char *w)
{
    size_t n = strlen(w);
    if ((size_t)(j->end - j->p) < n || memcmp(j->p, w, n) != 0)
        return 0;
    j->p += n;
    return 1;
}

// A member's key, the colon and the blanks around it: 1 with the value
// next (*whole 0 when the key was cut), 0 when malformed.
static int js_key(Js *j, char *key, size_t cap, int *whole)
{
    if (!js_string(j, key, cap, whole))
        return 0;
    js_ws(j);
    if (j->p >= j->end || *j->p++ != ':')
        return 0;
    js_ws(j);
    return 1;
}

// Any value, read and dropped; nesting deeper than the bound is refused
// so that a hostile answer cannot run the stack out.
static int js_skip(Js *j, int depth)
{
    // Depth grows by one per level. A member of the outer object starts at 1, so an empty array at
    // depth 32 passes while anything inside it is refused.
    if (depth > JSON_DEPTH_MAX || j->p >= j->end)
        return 0;
    char c = *j->p;
    if (c == '"')
        return js_string(j, nullptr, 0, nullptr);
    if (c == 't')
        return js_word(j, "true");
    if (c == 'f')
        return js_word(j, "false");
    if (c == 'n')
        return js_word(j, "null");
    if (c == '-' || (c >= '0' && c <= '9')) {
        int64_t v;
        return js_number(j, &v);
    }
    if (c != '{' && c != '[')
        return 0;
    // Objects and arrays share the loop below; the closing character tells them apart, and only an
    // object reads a key before each value.
    char close = c == '{' ? '}' : ']';
    j->p++;
    js_ws(j);
    if (j->p < j->end && *j->p == close) {
        j->p++;
        return 1;
    }
    for (;;) {
        if (close == '}') {
            if (!js_string(j, nullptr, 0, nullptr))
                return 0;
            js_ws(j);
            if (j->p >= j->end || *j->p++ != ':')
                return 0;
            js_ws(j);
        }
        if (!js_skip(j, depth + 1))
            return 0;
        js_ws(j);
        if (j->p >= j->end)
            return 0;
        char d = *j->p++;
        if (d == close)
            return 1;
        if (d != ',')
            return 0;
        // After a comma another item must come: in "[1,]" the next round meets the bracket as a
        // value and fails.
        js_ws(j);
    }
}

// The "router" object: {"saved": bool, "running": bool}, others skipped.
static int js_router(Js *j, UnitStatus *out)
{
    char key[KEY_CAP];
    int whole;
    j->p++;
    js_ws(j);
    if (j->p < j->end && *j->p == '}') {
        j->p++;
        return 1;
    }
    for (;;) {
        if (!js_key(j, key, sizeof key, &whole) || j->p >= j->end)
            return 0;
        // Null for a key that was cut or is not wanted; its value is then only skipped.
        int *slot = !whole ? nullptr
                     : strcmp(key, "saved") == 0 ? &out->router_saved
                     : strcmp(key, "running") == 0 ? &out->router_running
                     : nullptr;
        // The first letter sets the field before the word is checked. A misspelt "tru" makes
        // js_skip fail, and the whole status is blanked again. Values of other types leave the
        // field as it was.
        if (slot && (*j->p == 't' || *j->p == 'f'))
            *slot = *j->p == 't';
        // Depth 2, because the router object itself is a value at depth 1.
        if (!js_skip(j, 2))
            return 0;
        js_ws(j);
        if (j->p >= j->end)
            return 0;
        char d = *j->p++;
        if (d == '}')
            return 1;
        if (d != ',')
            return 0;
        js_ws(j);
    }
}

// Zeroing gives empty strings and answered 0; the figures then need -1, since 0 is a real answer
// for them.
void json_status_blank(UnitStatus *st)
{
    memset(st, 0, sizeof *st);
    st->app_running = -1;
    st->factory_password = -1;
    st->uptime_s = -1;
    st->router_saved = st->router_running = -1;
}

// Reads one member of the outer object. A known key with a value of another type, such as a null
// lease, falls through to js_skip and keeps its blank. When a key comes twice, the later usable
// value wins.
static int js_member(Js *j, UnitStatus *out)
{
    char key[KEY_CAP];
    int whole;
    if (!js_key(j, key, sizeof key, &whole))
        return 0;
    if (!whole || j->p >= j->end)
        return js_skip(j, 1);
    const char *at = j->p;
    if (strcmp(key, "name") == 0 && *at == '"')
        return js_string(j, out->name, sizeof out->name, nullptr);
    if (strcmp(key, "router") == 0 && *at == '{')
        return js_router(j, out);
    if (strcmp(key, "lease") == 0 && *at == '"')
        return js_string(j, out->lease, sizeof out->lease, nullptr);
    if (strcmp(key, "lease_expires") == 0 && *at == '"')
        return js_string(j, out->lease_expires, sizeof out->lease_expires, nullptr);
    if (strcmp(key, "app_running") == 0 && (*at == 't' || *at == 'f')) {
        out->app_running = *at == 't';
        return js_skip(j, 1);
    }
    if (strcmp(key, "factory_password") == 0 && (*at == 't' || *at == 'f')) {
        out->factory_password = *at == 't';
        return js_skip(j, 1);
    }
    if (strcmp(key, "uptime_seconds") == 0 && (*at == '-' || (*at >= '0' && *at <= '9'))) {
        int64_t v;
        if (!js_number(j, &v))
            return 0;
        // Negative, fractional and oversized numbers all end up as unknown; 12.5 arrives here as
        // -1 from js_number.
        out->uptime_s = v >= 0 ? v : -1;
        return 1;
    }
    return js_skip(j, 1);
}

// Blanks out first, so the caller need not prepare it. Empty text fails at the first brace.
int json_status_parse(const char *text, size_t n, UnitStatus *out)
{
    json_status_blank(out);
    Js j = {text, text + n};
    js_ws(&j);
    if (j.p >= j.end || *j.p++ != '{')
        goto bad;
    js_ws(&j);
    if (j.p < j.end && *j.p == '}') {
        j.p++;
    } else {
        for (;;) {
            if (!js_member(&j, out))
                goto bad;
            js_ws(&j);
            if (j.p >= j.end)
                goto bad;
            char d = *j.p++;
            if (d == '}')
                break;
            if (d != ',')
                goto bad;
            js_ws(&j);
        }
    }
    js_ws(&j);
    // Anything but blanks after the closing brace refuses the answer, even though its members were
    // read.
    if (j.p != j.end)
        goto bad;
    out->answered = 1;
    return 1;
bad:
    // Members read before the fault are dropped here, and answered goes back to 0.
    json_status_blank(out);
    return 0;
}
