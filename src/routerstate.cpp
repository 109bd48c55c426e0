// The router's saved setting against whether its namespace runs.
#include "routerstate.h"

#include <unistd.h>

#include "config.h"

static const char ROUTER_ON[] = "ENABLED (this unit is the network master)";
static const char ROUTER_OFF[] = "disabled";
static const char ROUTER_ON_NEXT[] = "ENABLED \xE2\x80\x94 takes effect after the next reboot";
static const char ROUTER_OFF_NEXT[] = "DISABLED \xE2\x80\x94 takes effect after the next reboot";

// The router runs when its namespace exists; the setting only takes
// effect at the next start, so the two can differ until then.
int routerstate_running(void)
{
    return access(NETNS_PATH, F_OK) == 0;
}

const char *routerstate_line(void)
{
    int saved = config_dhcp_enabled();
    if (saved != routerstate_running())
        return saved ? ROUTER_ON_NEXT : ROUTER_OFF_NEXT;
    return saved ? ROUTER_ON : ROUTER_OFF;
}
