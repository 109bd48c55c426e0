// Front door: the unit's own pages on port 80 (the root answer, the
// status page, the network settings and reboot) and the reverse proxy
// that hands every other GET and POST to the application.
#include "frontdoor.h"

#include <cstring>

#include "http.h"
#include "network.h"
#include "relay.h"
#include "response.h"
#include "status.h"

static const int HTTP_PORT = 80;
static const char ROOT_TEXT[] = "Tarquell\n";

static void frontdoor_handler(BufReader *r, Request *q)
{
    const char *m = q->method;
    const char *p = q->path;
    if (strcmp(m, "GET") == 0) {
        if (strcmp(p, "/") == 0)
            resp(r, 200, TEXT_PLAIN, ROOT_TEXT, sizeof ROOT_TEXT - 1, nullptr,
                 nullptr);
        else if (strcmp(p, "/status") == 0)
            status_page(r, q);
        else if (strcmp(p, "/network") == 0)
            net_page(r, q);
        else if (strcmp(p, "/network/rebooting") == 0)
            net_rebooting(r, q);
        else if (strcmp(p, "/network/reboot-state") == 0)
            net_reboot_state(r, q);
        else
            proxy(r, q);
    } else if (strcmp(m, "POST") == 0) {
        if (strcmp(p, "/network/login") == 0)
            net_login(r, q);
        else if (strcmp(p, "/network/save") == 0)
            net_save(r, q);
        else if (strcmp(p, "/network/reboot") == 0)
            net_reboot(r, q);
        else if (strcmp(p, "/network/logout") == 0)
            net_logout(r, q);
        else if (strcmp(p, "/network/password") == 0)
            net_password(r, q);
        else
            proxy(r, q);
    } else {
        resp_unsupported(r, q);
    }
}

void frontdoor_main(void)
{
    http_serve(HTTP_PORT, frontdoor_handler);
}
