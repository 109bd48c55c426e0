// Where a message ends, for requests and answers alike: what the framing
// headers say, and the body itself (length, chunked or until close)
// decoded piece by piece from a reader, with nothing sized by the body.
// Returns: yes/no as 1/0; success as 0, -1 when the framing is malformed; a byte count, -1 with f->fail set.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct BufReader;

static const uint64_t BODY_REQUEST_MAX = 134217728; // largest request body taken, 128 MiB
static const uint64_t BODY_ANSWER_MAX = 536870912;  // largest answer body relayed, 512 MiB

enum BodyKind { BODY_NONE, BODY_LENGTH, BODY_CHUNKED, BODY_CLOSE };

// Why body_next failed: each maps to its own answer.
enum BodyFail { BODY_OK, BODY_MALFORMED, BODY_TOO_LARGE, BODY_CUT, BODY_TIMEOUT };

struct BodyFrame {
    int kind;                                      // BodyKind
    int state;                                     // chunked: where the decoder stands
    uint64_t left;                                 // bytes still due: of the body, or of the chunk
    uint64_t total;                                // decoded bytes so far
    uint64_t limit;                                // decoded bytes allowed
    int fail;                                      // BodyFail of the last failure
};

// What a head's framing headers say, gathered one header at a time, so
// that a header past those a table keeps still decides.
struct Framing {
    int64_t length;                                // the agreed Content-Length, -1 without one
    int length_bad;                                // 1 for a length that is no 1*DIGIT list or disagrees
    int length_repeated;                           // 1 when the length was given more than once (agreeing)
    int te;                                        // 1 once Transfer-Encoding was seen
    int te_codings;                                // codings named so far
    int te_other;                                  // 1 once a coding other than "chunked" was named
    int te_names_chunked;                          // 1 once any coding named "chunked"
};

int http_token(const char *s, size_t n);           // 1 when the n bytes are a non-empty token
// 1 when the n bytes are a field line: token name, colon, no control byte but tab (NUL, CR included).
int field_line_ok(const char *line, size_t n);

void framing_init(Framing *f);
void framing_note(Framing *f, const char *name, const char *value); // takes Content-Length and Transfer-Encoding
// A request's body: 0 with b started, else the status that refuses it (400, 501).
int framing_request(const Framing *f, BodyFrame *b, uint64_t limit);
// An answer's body by its status and framing: BodyKind with *length for BODY_LENGTH, -1 for a bad length or a coding but chunked.
int framing_answer(const Framing *f, int status, uint64_t *length);

void body_start(BodyFrame *f, int kind, uint64_t length, uint64_t limit); // length counts for BODY_LENGTH
// Next decoded bytes into dst: their count, 0 at the end of the body, -1 with f->fail set.
ssize_t body_next(BufReader *r, BodyFrame *f, void *dst, size_t cap);
int body_done(const BodyFrame *f);                 // 1 once the body has ended
int body_length(const char *value, int64_t *out);  // 0 with a 1*DIGIT list whose members agree, else -1
int64_t chunk_size_line(const char *line, size_t len); // strict hex size (extension allowed), -1 malformed
// One piece of body after head (head_len bytes, may be 0): as a chunk, or as it is. 0, or -1.
int body_send(int fd, int chunked, const void *data, size_t n, const void *head, size_t head_len);
int body_send_end(int fd);                         // the last chunk, no trailer: 0, or -1
