// A role's route table: rows of {methods, path, handler, route label},
// looked up once per request. Each role keeps its own table; the lookup,
// the method bits and the miss (answered 501 by the role) are shared.
// Returns: a row, or null when no row allows the method (the role answers 501).
#pragma once

struct Exchange;

// Answers one exchange; returns what becomes of the connection (ExFate).
typedef int (*RouteHandler)(Exchange *x);

// The methods a row allows, as bits; ROUTE_M_LISTED stands for the
// further methods a role was told to accept (the front door's list).
enum RouteMethods {
    ROUTE_M_GET = 1,
    ROUTE_M_HEAD = 2,
    ROUTE_M_POST = 4,
    ROUTE_M_LISTED = 8,
    ROUTE_M_READ = ROUTE_M_GET | ROUTE_M_HEAD,     // HEAD is answered as GET would be, without the body
};

struct RouteRow {
    unsigned methods;                              // RouteMethods bits
    const char *path;                              // exact path; null: any path (a role's fallback)
    RouteHandler handler;
    int label;                                     // the request counts' route (MetricsRoute)
};

unsigned route_method_bit(const char *method);     // GET, HEAD or POST as its bit; 0 for any other
// The first row allowing method_bit at path (rows end with a null handler); null when none.
const RouteRow *route_find(const RouteRow *rows, unsigned method_bit, const char *path);
