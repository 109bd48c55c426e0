// Byte tunnel between two connected sockets, for upgraded connections.
// Returns: nothing: the tunnel ends when either side does.
#pragma once
#include "reader.h"

// Carries bytes both ways, unchanged, starting with what each reader
// already holds, until both directions have ended, either side fails, or
// nothing moves for idle_ms. Reuses the readers' buffers; allocates nothing.
void tunnel_run(BufReader *a, BufReader *b, int idle_ms);
