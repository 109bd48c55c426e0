// Buffered reader over one connected socket: the bytes coming in, line by
// line or piece by piece, bounded by the socket's own time-outs.
// Returns: yes/no as 1/0; a length or count, -1 (or another negative named below) when the stream failed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

enum { BR_BUF = 16384, PACE_SLOTS = 32 };

// Set up by br_init, it is empty and receives once per fill. The small
// fields stand first, so that a request touches few pages.
struct BufReader {
    int fd;
    int len;
    int pos;
    int err;                                       // errno of the last failed receive, 0 at end of stream
    int idle_ms;                                   // keep waiting through socket time-outs up to this silence
    int paced;                                     // 1 while a request body must keep its pace
    int pace_cut;                                  // 1 once a receive failed for want of pace or for silence
    int64_t deadline;                              // mono_ms by which the current head must be whole, 0 for none
    int64_t pace_total;                            // ms waited for the body so far: the pace's clock
    int64_t pace_slot;                             // slot of that clock the last bytes were counted in
    int32_t pace_bytes[PACE_SLOTS];                // body bytes per slot (a thirtieth of the window), a ring
    char buf[BR_BUF];
};

extern int g_body_pace_ms;                         // past the first, a body is cut once a window this long brings under a KiB, 30 s

void br_init(BufReader *r, int fd, int idle_ms);   // an empty reader over fd, waiting up to idle_ms through time-outs
int is_timeout(int err);                           // 1 when errno err means a receive or send timed out
int br_fill(BufReader *r);                         // 1 when unread bytes are buffered, 0 at end/error/time-out (err says)
int br_line(BufReader *r, char *out, int cap);     // line length without its end, or -1
int br_line_raw(BufReader *r, char *out, int cap); // line up to LF, CR kept: length, -1 over-long, -2 stream ended
int br_read(BufReader *r, void *dst, size_t n);    // exactly n bytes (dst null: discard); 0 or -1
void br_pace(BufReader *r, int on);                // starts (1) or ends (0) the pace rule for the reads that follow
ssize_t br_some(BufReader *r, void *dst, size_t n); // up to n bytes; 0 at end of stream, -1 on error
