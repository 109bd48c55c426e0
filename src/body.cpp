// Where a message ends is decided here, for requests and for the
// application's answers alike, from the framing headers to the last chunk. Every rule is strict: a body that could be
// read two ways is refused rather than guessed at, since a guess that
// differs from the peer's lets one message hide inside another.
#include "body.h"

#include <cerrno>
#include <cstring>

#include <strings.h>
#include <sys/uio.h>

#include "reader.h"
#include "text.h"
#include "util.h"

enum {
    CHUNK_LINE_CAP = 128,                          // size line or trailer line, CR LF included
    TRAILER_MAX = 8192,                            // all trailer lines together
};

// Sizes from 16^15 up are refused: far past any body, and far inside 64 bits.
static const int64_t CHUNK_SIZE_CAP = (int64_t)1 << 60;

static const char LAST_CHUNK[] = "0\r\n\r\n";

enum ChunkState { CH_SIZE, CH_DATA, CH_DATA_END, CH_TRAILER, CH_DONE };

void body_start(BodyFrame *f, int kind, uint64_t length, uint64_t limit)
{
    f->kind = kind;
    f->state = CH_SIZE;
    f->left = kind == BODY_LENGTH ? length : 0;
    f->total = 0;
    f->limit = limit;
    f->fail = BODY_OK;
}

static int body_fail_of(const BufReader *r)
{
    return is_timeout(r->err) ? BODY_TIMEOUT : BODY_CUT;
}

static ssize_t fail(BodyFrame *f, int why)
{
    f->fail = why;
    return -1;
}

// Hex digits, then nothing or an extension after ';'. No sign, no "0x",
// no blank before the digits: each is a way to read the size differently.
// The value counts, not the digits: leading zeros are the same size.
int64_t chunk_size_line(const char *line, size_t len)
{
    size_t i = 0;
    int64_t v = 0;
    while (i < len && hex_digit((unsigned char)line[i]) >= 0) {
        if (v >= CHUNK_SIZE_CAP / 16)
            return -1;
        v = v * 16 + hex_digit((unsigned char)line[i]);
        i++;
    }
    if (i == 0)
        return -1;
    size_t digits = i;
    while (i < len && (line[i] == ' ' || line[i] == '\t'))
        i++;
    // Blanks may only stand before an extension.
    if ((i < len && line[i] != ';') || (i == len && i != digits))
        return -1;
    for (; i < len; i++)
        if ((unsigned char)line[i] < 0x20 && line[i] != '\t')
            return -1;
    return v;
}

int body_length(const char *value, int64_t *out)
{
    int64_t first = -1;
    const char *p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        int64_t v = 0;
        const char *start = p;
        for (; *p >= '0' && *p <= '9'; p++)
            v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (*p - '0');
        if (p == start)
            return -1;
        while (*p == ' ' || *p == '\t')
            p++;
        if (first >= 0 && v != first)
            return -1;
        first = v;
        if (*p == '\0')
            break;
        if (*p != ',')
            return -1;
        p++;
    }
    *out = first;
    return 0;
}

/* ---- field lines ---- */

// Token characters of methods and field names.
static int is_tchar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return 1;
    return c && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

int http_token(const char *s, size_t n)
{
    if (n == 0)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (!is_tchar((unsigned char)s[i]))
            return 0;
    return 1;
}

int field_line_ok(const char *line, size_t n)
{
    const char *colon = (const char *)memchr(line, ':', n);
    if (!colon || !http_token(line, (size_t)(colon - line)))
        return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)line[i];
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return 0;
    }
    return 1;
}

/* ---- framing headers ---- */

void framing_init(Framing *f)
{
    f->length = -1;
    f->length_bad = 0;
    f->length_repeated = 0;
    f->te = 0;
    f->te_codings = 0;
    f->te_other = 0;
    f->te_names_chunked = 0;
}

// Each coding of a Transfer-Encoding list, blanks around it dropped; an
// empty member between commas is skipped, a blank one is a coding of its own.
static void note_codings(Framing *f, const char *value)
{
    const char *p = value;
    while (*p) {
        while (*p == ',')
            p++;
        if (!*p)
            break;
        const char *end = p + strcspn(p, ",");
        const char *a = p;
        const char *b = end;
        while (a < b && (*a == ' ' || *a == '\t'))
            a++;
        while (b > a && (b[-1] == ' ' || b[-1] == '\t'))
            b--;
        f->te_codings++;
        if ((size_t)(b - a) != 7 || strncasecmp(a, "chunked", 7) != 0)
            f->te_other = 1;
        else
            f->te_names_chunked = 1;
        p = end;
    }
}

void framing_note(Framing *f, const char *name, const char *value)
{
    if (strcasecmp(name, "Content-Length") == 0) {
        int64_t v;
        if (f->length >= 0 || strchr(value, ','))
            f->length_repeated = 1;
        if (body_length(value, &v) != 0 || (f->length >= 0 && v != f->length))
            f->length_bad = 1;
        else
            f->length = v;
    } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
        f->te = 1;
        note_codings(f, value);
    }
}

static int framing_chunked(const Framing *f)
{
    return f->te && f->te_codings == 1 && !f->te_other;
}

int framing_request(const Framing *f, BodyFrame *b, uint64_t limit)
{
    body_start(b, BODY_NONE, 0, 0);
    if (f->length_bad || (f->te && f->length >= 0))
        return 400;
    if (f->te && !framing_chunked(f))
        return 501;
    if (f->te)
        body_start(b, BODY_CHUNKED, 0, limit);
    else if (f->length > 0)
        body_start(b, BODY_LENGTH, (uint64_t)f->length, (uint64_t)f->length);
    return 0;
}

int framing_answer(const Framing *f, int status, uint64_t *length)
{
    *length = 0;
    // Informational answers, 204 and 304 never carry a body, whatever
    // their headers announce.
    if (status < 200 || status == 204 || status == 304)
        return BODY_NONE;
    if (f->length_bad)
        return -1;
    // The answer is framed afresh for the client, so a coding other than
    // chunked could not be passed on, and one ending in anything else
    // leaves its end to be guessed: only exactly "chunked" is relayed.
    if (f->te)
        return framing_chunked(f) ? BODY_CHUNKED : -1;
    if (f->length >= 0) {
        *length = (uint64_t)f->length;
        return BODY_LENGTH;
    }
    return BODY_CLOSE;
}

/* ---- bodies ---- */

// One framing line, which must end in CR LF: its length without them,
// -1 when it is malformed or over-long, -2 when the stream failed first.
static int frame_line(BufReader *r, char *out, int cap)
{
    int n = br_line_raw(r, out, cap);
    if (n == -2)
        return -2;
    if (n <= 0 || out[n - 1] != '\r')
        return -1;
    out[--n] = '\0';
    return n;
}

// Up to n bytes: buffered ones first, else one receive straight into dst.
static ssize_t pull(BufReader *r, BodyFrame *f, void *dst, size_t n)
{
    ssize_t got = br_some(r, dst, n);
    if (got < 0)
        return fail(f, body_fail_of(r));
    return got;
}

// Bytes of what is still due (f->left), up to cap; the stream may not end first.
static ssize_t take_due(BufReader *r, BodyFrame *f, void *dst, size_t cap)
{
    size_t want = f->left < cap ? (size_t)f->left : cap;
    ssize_t got = pull(r, f, dst, want);
    if (got < 0)
        return -1;
    if (got == 0)
        return fail(f, BODY_CUT);
    f->left -= (uint64_t)got;
    f->total += (uint64_t)got;
    return got;
}
// Decoded bytes the limit still allows. A limit lowered below what was
// already taken (the skip after a handler) allows none, never a wrap.
static uint64_t room_left(const BodyFrame *f)
{
    return f->total >= f->limit ? 0 : f->limit - f->total;
}


static ssize_t next_chunked(BufReader *r, BodyFrame *f, void *dst, size_t cap)
{
    char line[CHUNK_LINE_CAP];
    for (;;) {
        switch (f->state) {
        case CH_SIZE: {
            int n = frame_line(r, line, sizeof line);
            if (n == -2)
                return fail(f, body_fail_of(r));
            int64_t size = n < 0 ? -1 : chunk_size_line(line, (size_t)n);
            if (size < 0)
                return fail(f, BODY_MALFORMED);
            if ((uint64_t)size > room_left(f))
                return fail(f, BODY_TOO_LARGE);
            f->left = (uint64_t)size;
            f->state = size == 0 ? CH_TRAILER : CH_DATA;
            break;
        }
        case CH_DATA: {
            ssize_t got = take_due(r, f, dst, cap);
            if (got > 0 && f->left == 0)
                f->state = CH_DATA_END;
            return got;
        }
        case CH_DATA_END: {
            char end[2];
            if (br_read(r, end, 2) != 0)
                return fail(f, body_fail_of(r));
            if (end[0] != '\r' || end[1] != '\n')
                return fail(f, BODY_MALFORMED);
            f->state = CH_SIZE;
            break;
        }
        case CH_TRAILER: {
            // Trailer fields are read and dropped; left counts their bytes.
            // They keep the rules of head lines: a stray CR or a line with
            // no name is an end of the body to one reader and not another.
            int n = frame_line(r, line, sizeof line);
            if (n == -2)
                return fail(f, body_fail_of(r));
            if (n < 0 || f->left + (uint64_t)n > TRAILER_MAX)
                return fail(f, BODY_MALFORMED);
            if (n > 0 && !field_line_ok(line, (size_t)n))
                return fail(f, BODY_MALFORMED);
            if (n == 0) {
                f->state = CH_DONE;
                f->left = 0;
                return 0;
            }
            f->left += (uint64_t)n;
            break;
        }
        default:
            return 0;
        }
    }
}

ssize_t body_next(BufReader *r, BodyFrame *f, void *dst, size_t cap)
{
    if (cap == 0)
        return 0;
    switch (f->kind) {
    case BODY_LENGTH: {
        if (f->left == 0)
            return 0;
        if (f->left > room_left(f))
            return fail(f, BODY_TOO_LARGE);
        return take_due(r, f, dst, cap);
    }
    case BODY_CHUNKED:
        return next_chunked(r, f, dst, cap);
    case BODY_CLOSE: {
        ssize_t got = pull(r, f, dst, cap);
        if (got == 0)
            f->state = CH_DONE;
        if (got <= 0)
            return got;
        if ((uint64_t)got > room_left(f))
            return fail(f, BODY_TOO_LARGE);
        f->total += (uint64_t)got;
        return got;
    }
    default:
        return 0;
    }
}

int body_done(const BodyFrame *f)
{
    switch (f->kind) {
    case BODY_LENGTH:
        return f->left == 0;
    case BODY_CHUNKED:
    case BODY_CLOSE:
        return f->state == CH_DONE;
    default:
        return 1;
    }
}

/* ---- sending bodies ---- */

int body_send(int fd, int chunked, const void *data, size_t n, const void *head, size_t head_len)
{
    char size[24];
    FixedBuf o = {size, size + sizeof size, 0};
    if (chunked && n > 0) {
        out_uint(&o, n, 16);
        out_cat(&o, "\r\n");
    }
    char crlf[] = "\r\n";
    struct iovec iov[4] = {{const_cast<void *>(head), head_len},
                           {size, (size_t)(o.p - size)},
                           {const_cast<void *>(data), n},
                           {crlf, chunked && n > 0 ? (size_t)2 : 0}};
    return write_allv(fd, iov, 4);
}

int body_send_end(int fd)
{
    return write_all(fd, LAST_CHUNK, sizeof LAST_CHUNK - 1);
}
