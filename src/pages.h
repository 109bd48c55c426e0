// HTML page frames: the plain page and the navigation shell, and the
// shell page sent as an answer.
// Returns: nothing: each call answers the exchange or fills a page.
#pragma once
#include "text.h"

struct Exchange;

void render(StrBuf *page, const char *title, const char *body, int refresh); // plain page into a fresh page
// As render, with a skip link and the content in <main id="main">, which
// script refreshes in place every refresh seconds (a reload without script).
void render_region(StrBuf *page, const char *title, const char *body, int refresh);
void render_shell(StrBuf *page, const char *nav_key, const char *title, const char *body,
                  int refresh);                    // shell page with the unit name and navigation
void shell_login(StrBuf *page, const char *nav_key, const char *title, const char *action); // password form in the shell
void shell_login_msg(StrBuf *page, const char *nav_key, const char *title, const char *action,
                     const char *message);         // the password form under an announced message (HTML, may be null)
void shell_login_note(StrBuf *page, const char *nav_key, const char *title, const char *action,
                      const char *note);           // the password form under a news line (HTML), announced politely
void page_refresh_head(StrBuf *page, int seconds); // head element: reload every seconds, for browsers without script
void page_refresh_script(StrBuf *page, const char *region_id, int seconds); // script: refresh the element region_id in place every seconds
void page_skip_link(StrBuf *page, const char *target_id); // first link of a body: past the navigation to target_id
void page_send(Exchange *x, int status, const char *nav_key, const char *title,
               const char *body);                  // a shell page as a complete answer
// A plain page with extra head markup, refreshed in place by script every refresh seconds (reloaded without).
void render_live(StrBuf *page, const char *title, const char *head, const char *body, int refresh);
void page_gateway(Exchange *x, int status);        // the page of 502, 503 (application not running) or 504
