// The router's state as the front door shows it: the saved setting
// against whether this unit's router namespace runs now.
// Returns: yes/no as 1/0; texts are constant and never null.
#pragma once

int routerstate_running(void);                     // 1 while this unit's router namespace exists
const char *routerstate_line(void);                // the router line: saved setting and whether it runs
