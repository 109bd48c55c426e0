// A role's route table and its lookup.
#include "route.h"

#include <cstring>

unsigned route_method_bit(const char *method)
{
    if (strcmp(method, "GET") == 0)
        return ROUTE_M_GET;
    if (strcmp(method, "HEAD") == 0)
        return ROUTE_M_HEAD;
    if (strcmp(method, "POST") == 0)
        return ROUTE_M_POST;
    return 0;
}

const RouteRow *route_find(const RouteRow *rows, unsigned method_bit, const char *path)
{
    if (method_bit == 0)
        return nullptr;
    // Rows are read in order, so a role's fallback row (any path) comes
    // after the exact paths it stands behind.
    for (const RouteRow *row = rows; row->handler; row++)
        if ((row->methods & method_bit) && (!row->path || strcmp(row->path, path) == 0))
            return row;
    return nullptr;
}
