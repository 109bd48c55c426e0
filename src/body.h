// Message bodies: length, chunked and until-close framing, decoded piece
// by piece from a reader, with nothing sized by the body itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct BufReader;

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

void body_start(BodyFrame *f, int kind, uint64_t length, uint64_t limit); // length counts for BODY_LENGTH
// Next decoded bytes into dst: their count, 0 at the end of the body, -1 with f->fail set.
ssize_t body_next(BufReader *r, BodyFrame *f, void *dst, size_t cap);
int body_done(const BodyFrame *f);                 // 1 once the body has ended
int body_length(const char *value, int64_t *out);  // 0 with a 1*DIGIT list whose members agree, else -1
int64_t chunk_size_line(const char *line, size_t len); // strict hex size (extension allowed), -1 malformed
int body_fail_of(const BufReader *r);              // BODY_TIMEOUT or BODY_CUT for a failed receive
