// HTML page frames: the plain page and the navigation shell.
#pragma once
#include "util.h"

void render(StrBuf *page, const char *title, const char *body, int refresh); // plain page into a fresh page
void render_shell(StrBuf *page, const char *nav_key, const char *title, const char *body,
                  int refresh);                    // shell page with the unit name and navigation
void shell_login(StrBuf *page, const char *nav_key, const char *title, const char *action); // password form in the shell
