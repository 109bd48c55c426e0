// The log lines of the application's failures: what went wrong between
// the front door and the application on 127.0.0.1:8090, one line per
// kind of failure per minute, so a developer finds the cause in the log
// without a flood from a busy page.
#pragma once
#include <cstdint>

#include "log.h"

// Kinds of failure, each with a minute of its own.
enum UpFail { UP_FAIL_UNREACHED, UP_FAIL_SLOW, UP_FAIL_CLOSED, UP_FAIL_FAULTY, UP_FAIL_STRAY, UP_FAIL_KINDS };

enum { UP_LOG_EVERY_MS = LOG_EVERY_MS };

void up_log_init(int timeout_s);                   // the application's time-out, named in the lines about it
void up_log_failure(int kind, const char *detail); // one line for kind, unless one went out in the last minute
void up_log_connect(int err);                      // the connection failed with errno err
void up_log_read(int err);                         // no head read: err of the reader (EPROTO malformed, 0 ended)
void up_log_body(int fail);                        // the answer's body failed with this BodyFail
void up_log_stray(int bytes);                       // a kept connection held bytes (0: it was closed) when next wanted
void up_log_method(const char *method);            // a method not in BRINDLET_APP_METHODS, logged once per process
// 1 when a line of kind is due at now_ms (and it is then counted as
// written), with *skipped the failures of that kind left out since the
// last line; 0 when one went out less than a minute before.
int up_log_due(int kind, int64_t now_ms, unsigned *skipped);
