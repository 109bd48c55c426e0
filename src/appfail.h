// Application failures: the one list of the ways an exchange with the
// unit's application on 127.0.0.1:8090 fails, and the one table that says
// for each cause the page the client gets, the label /metrics counts it
// under and the first words of its log line. The relay answers, the
// metrics count and the log lines are written from this table alone.
//
// Return convention: a function of the application side that can fail
// returns APP_OK (0) or the AppFailure that failed it; appfail_row returns
// a cause's row, or null for APP_OK and anything outside the list.
#pragma once

enum AppFailure {
    APP_OK,                                        // no failure
    APP_REFUSED,                                   // not reached: no connection could be made
    APP_TIMED_OUT,                                 // no answer within the application's time-out
    APP_CLOSED_EARLY,                              // the connection ended before the answer did
    APP_FAULTY,                                    // an answer that cannot be passed on
    APP_STRAY,                                     // a kept connection held bytes, or was closed, when next wanted
    APP_FAILURE_COUNT
};

struct AppFailureRow {
    int cause;                                     // its AppFailure
    int status;                                    // the gateway page (503, 504, 502) while nothing went out; 0: none
    const char *label;                             // its cause in brindletd_app_failures_total; null: a family of its own
    const char *log_text;                          // what its log line says went wrong, after the address
};

const AppFailureRow *appfail_row(int cause);
