// The Host rule of both roles: which names their own pages answer to.
// A page served under any other name would be that name's site's to
// script. Returns: 1 yes, 0 no.
#pragma once

extern const char HOST_SEPARATORS[];               // between the names of a list: commas and blanks
extern const char HOST_LOCAL_SUFFIX[];             // ".local", the unit's name on the local link
// 1 when a Host value (null: none) may reach the own pages: an IP literal, unit, unit.local or a listed name.
int host_ok(const char *host, const char *unit, const char *listed);
