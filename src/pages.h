// HTML page frames: the plain page and the navigation shell, and the
// shell page sent as an answer.
#pragma once
#include "text.h"

struct BufReader;

void render(StrBuf *page, const char *title, const char *body, int refresh); // plain page into a fresh page
void render_shell(StrBuf *page, const char *nav_key, const char *title, const char *body,
                  int refresh);                    // shell page with the unit name and navigation
void shell_login(StrBuf *page, const char *nav_key, const char *title, const char *action); // password form in the shell
void page_send(BufReader *r, int status, const char *nav_key, const char *title,
               const char *body);                  // a shell page as a complete answer
// A plain page with extra head markup, refreshed in place by script every refresh seconds (reloaded without).
void render_live(StrBuf *page, const char *title, const char *head, const char *body, int refresh);
