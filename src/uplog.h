// The log lines of the application's failures: what went wrong between
// the front door and the application on 127.0.0.1:8090, one line per
// cause of failure (appfail.h) per minute, so a developer finds the cause
// in the log without a flood from a busy page.
// Returns: an AppFailure for a cause; yes/no as 1/0 for a line due.
#pragma once
#include <cstdint>

#include "appfail.h"
#include "log.h"

enum { UP_LOG_EVERY_MS = LOG_EVERY_MS };

void uplog_init(int timeout_s);                    // the application's time-out, named in the lines about it
// One line for cause (an AppFailure, its words from the failure table) and
// detail, unless one of that cause went out in the last minute.
void uplog_failure(int cause, const char *detail);
void uplog_connect(int err);                       // the connection failed with errno err
int uplog_read_cause(int err);                     // the AppFailure of a head not read: err of the reader (EPROTO malformed, 0 ended)
void uplog_read(int err);                          // no head read, err as for up_read_cause
int uplog_body_cause(int fail);                    // the AppFailure of an answer's body that failed with this BodyFail
void uplog_body(int fail);                         // the answer's body failed with this BodyFail
void uplog_stray(int bytes);                       // a kept connection held bytes (0: it was closed) when next wanted
void uplog_method(const char *method);             // a method not in BRINDLET_APP_METHODS, logged once per process
// 1 when a line of cause is due at now_ms (and it is then counted as
// written), with *skipped the failures of that cause left out since the
// last line; 0 when one went out less than a minute before.
int uplog_due(int cause, int64_t now_ms, unsigned *skipped);
