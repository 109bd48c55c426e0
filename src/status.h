// The unit status page: identity, lease, router and application state.
// Returns: the connection's fate (ExFate) for a handler.
#pragma once

struct Exchange;

int status_page(Exchange *x);                      // GET /status
void status_json(Exchange *x);                     // GET /status asking for JSON: the page's facts as one object
int status_app_health(void);                       // the application's health, probed at most once a second: 1, 0, or -1 out of descriptors
