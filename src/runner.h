// Command runner: programs are started directly, never through a shell;
// argv[0] is looked up along PATH.
// Returns: an exit code or pid, -1 when there is none.
#pragma once
#include <sys/types.h>

struct StrBuf;

int run_capture(char *const argv[], int timeout_ms, StrBuf *out); // exit code, or -1 (signal, kill, no child); out may be null; stderr dropped
// Null-ended list of at most 23 strings, output discarded; as run_capture.
int run_cmd(int timeout_ms, const char *program, ...);
void run_keep_limits(void);                        // remembers the descriptor limit now, the one children get back
pid_t run_start(char *const argv[], int *out);     // child with stdin on /dev/null, stdout and stderr into a pipe read at *out (caller closes); pid or -1
int run_wait(pid_t pid);                           // waits for that child: its exit code, or -1
