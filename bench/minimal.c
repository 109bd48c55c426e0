/* The floor of one thread per connection: accept, one detached thread per
 * client, read a request head, answer "Tarquell\n" in one send, keep the
 * connection. The benchmark measures the daemon's root answer against it.
 *   minimal PORT                                  (listens on 127.0.0.1) */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { HEAD_CAP = 8192 };
static const char ANSWER[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                             "Content-Length: 9\r\n\r\nTarquell\n";

static void *client(void *arg)
{
    int fd = (int)(intptr_t)arg, one = 1, len = 0;
    char buf[HEAD_CAP];
    char *end;
    ssize_t n;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    while (len < HEAD_CAP && (n = recv(fd, buf + len, sizeof buf - (size_t)len, 0)) > 0) {
        len += (int)n;
        /* Every complete head gets one answer; a partial one waits for more. */
        while ((end = memmem(buf, (size_t)len, "\r\n\r\n", 4)) != NULL) {
            if (send(fd, ANSWER, sizeof ANSWER - 1, MSG_NOSIGNAL) != (ssize_t)sizeof ANSWER - 1)
                goto done;
            len -= (int)(end + 4 - buf);
            memmove(buf, end + 4, (size_t)len);
        }
    }
done:
    close(fd);
    return NULL;
}

int main(int argc, char **argv)
{
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argc > 1 ? argv[1] : "8084"))};
    int s = socket(AF_INET, SOCK_STREAM, 0), one = 1, c;
    pthread_attr_t attr;
    pthread_t t;
    signal(SIGPIPE, SIG_IGN);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 64) != 0)
        return 1;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (;;)
        if ((c = accept(s, NULL, NULL)) >= 0 && pthread_create(&t, &attr, client, (void *)(intptr_t)c) != 0)
            close(c);
}
