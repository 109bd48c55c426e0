// The front door end to end: the real daemon on port 80 in a private
// namespace, a scripted fake application (or Python's http.server) on
// 127.0.0.1:8090, raw sockets and curl as clients.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <string>
#include <strings.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "front_lab.h"
#include "lab.h"
#include "response.h"


// Starts a daemon for each test, puts a scripted application or a real HTTP server behind it on
// port 8090, and checks the bytes that reach the client and the application. A test first calls
// start(), then usually start_app_reply() or start_app(), sends requests over raw sockets, and
// compares the Reply with expected text. What the application received is read back with
// app_req(n), counted from 1, and app_conns(). The fixture's members d, app, cfg and work carry
// the daemon, the application and their folders through a test, so the order of start, request and
// stop matters.
static const char PYTHON[] = "/usr/bin/python3";
// These three texts are searched for as substrings of the gateway pages, markup included, so a
// change of wording or tags in the daemon's pages has to be made here too.
static const char APP_DOWN_TEXT[] = "<p><b>The application is not running on this unit.</b></p>";
static const char BAD_GATEWAY_TEXT[] = "<p><b>The application answered, but not in a form that can be passed on.</b></p>";
static const char TIMEOUT_TEXT[] = "<p><b>The application did not answer in time.</b></p>";
// Every gateway page leads on to the platform's own pages.
static const char PLATFORM_LINKS[] =
    "(this page, <a class='inline' href='/status'>/status</a>, <a class='inline' href='/network'>/network</a>) remains available.";

// TEST_F takes the suite name from the fixture type, so this alias makes the tests appear as
// FrontTest while they use FrontLab's members. GoogleTest builds a fresh fixture object for each
// test, so no member value carries over from one test to the next.
typedef FrontLab FrontTest;

// Returns the text before the first CR LF. Without one, find() gives npos and substr() returns the
// whole string, so a bare request line works as input and an empty record gives "".
static std::string first_line(const std::string &s)
{
    return s.substr(0, s.find("\r\n"));
}

/* ---- routing ---- */

TEST_F(FrontTest, RootAnswersItselfAndOtherMethodsGet501)
{
    start();
    // The application is up although "/" belongs to the daemon: were the request passed on by
    // mistake, the body would read "app" and the comparison below would fail.
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\napp");
    for (const char *path : {"/", "/?x=1"}) {
        SCOPED_TRACE(path);
        Reply r = lab_exchange(lab_get(path));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(lab_header(r, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, "Tarquell\n");
    }
    // Method names are compared with their case, so "get" is as unknown as DELETE. The last row
    // shows the cut of long names in the message: 20 letters are sent, A to T, and the first 15
    // come back, A to O.
    struct {
        const char *line;
        const char *body;
    } unsupported[] = {
        {"DELETE /x HTTP/1.1", "Unsupported method ('DELETE')"},
        {"get / HTTP/1.1", "Unsupported method ('get')"},
        {"PUT /x HTTP/1.1", "Unsupported method ('PUT')"},
        {"ABCDEFGHIJKLMNOPQRST / HTTP/1.1", "Unsupported method ('ABCDEFGHIJKLMNO')"},
    };
    for (auto &row : unsupported) {
        SCOPED_TRACE(row.line);
        int fd = lab_connect();
        ASSERT_GE(fd, 0);
        lab_send(fd, std::string(row.line) + "\r\nHost: unit7\r\n\r\n");
        Reply r = lab_read_reply(fd);
        EXPECT_EQ(r.status, 501);
        EXPECT_EQ(lab_header(r, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, row.body);
        // A 501 ends the connection, since the daemon does not go on to read a body that an
        // unknown method may carry. The wait is up to 5 s for the close to arrive.
        EXPECT_TRUE(lab_closed(fd, 5000));
        close(fd);
    }
    // Near misses of the platform paths belong to the application.
    for (std::string req : {lab_get("/status/"), lab_get("/Status"), lab_get("/network/login"),
                            lab_post("/network", "a=1"), lab_post("/status", "")}) {
        // Both the exact path and the method decide the routing. A trailing slash, another case,
        // or POST on a path that is a platform page under GET each go to the application.
        SCOPED_TRACE(first_line(req));
        Reply r = lab_exchange(req);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "app");
    }
    // Five near misses make five connections, one for each lab_exchange. The count also proves
    // that the two root requests and the four unsupported methods above never reached the
    // application.
    EXPECT_EQ(app_conns(), 5);
    for (int i = 1; i <= 5; i++)
        EXPECT_FALSE(has(first_line(app_req(i)), " / ")) << app_req(i);
}

/* ---- proxy: the forwarded request and the relayed head ---- */

TEST_F(FrontTest, ProxyForwardsWithoutHopHeadersAndRelaysOwnHead)
{
    start();
    // The reply carries what the proxy has to replace or drop: an odd reason phrase, its own
    // Server and Date, and the hop-by-hop Connection and Keep-Alive. X-App, Content-Length and
    // Cache-Control have to survive in their order.
    start_app_reply("HTTP/1.1 200 Whatever\r\nServer: AppServer/9\r\n"
                    "Date: Mon, 01 Jan 2001 00:00:00 GMT\r\nX-App: 1\r\nContent-Length: 2\r\n"
                    "Connection: close\r\nKeep-Alive: timeout=1\r\nCache-Control: max-age=5\r\n\r\nok");
    int fd = lab_connect();
    ASSERT_GE(fd, 0);
    // The hop-by-hop names come in mixed case to show that they are matched without regard to it.
    // The client speaks HTTP/1.0, where a connection stays open only if the client asks for it,
    // hence the Connection: keep-alive.
    lab_send(fd, "POST /a/b?x=1 HTTP/1.0\r\nHost: unit7.local\r\nConnection: keep-alive\r\n"
                 "KEEP-ALIVE: timeout=5\r\nX-First: 1\r\nProxy-Authorization: Basic eA==\r\n"
                 "proxy-authenticate: y\r\nTe: trailers\r\nTrailers: x\r\nUpgrade: h2c\r\n"
                 "Cookie: a=b\r\nContent-Length: 5\r\n"
                 "X-Last:  spaced value \r\n\r\nhello");
    Reply r = lab_read_reply(fd);
    // The whole head is compared, so an extra or reordered header fails as well. The version
    // becomes HTTP/1.1, the client's remaining headers keep their order, and the X-Forwarded lines
    // follow them. "X-Last:  spaced value " comes out with one blank after the colon, while its
    // trailing blank stays.
    EXPECT_EQ(app_req(1), "POST /a/b?x=1 HTTP/1.1\r\nHost: unit7.local\r\nX-First: 1\r\n"
                          "Cookie: a=b\r\nContent-Length: 5\r\nX-Last: spaced value \r\n"
                          "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Host: unit7.local\r\n"
                          "X-Forwarded-Proto: http\r\n\r\n");
    EXPECT_EQ(app_req(1, "body"), "hello");
    EXPECT_EQ(first_line(r.head), "HTTP/1.1 200 OK");
    // This has to be an ASSERT: the lines below index headers 0 to 5, and a shorter list would be
    // read past its end.
    ASSERT_EQ(r.headers.size(), 6u) << r.head;
    EXPECT_EQ(r.headers[0].first + ": " + r.headers[0].second, std::string("Server: ") + SERVER_NAME);
    EXPECT_EQ(r.headers[1].first, "Date");
    // The daemon writes its own Date. The application's value lies far in the past, so finding it
    // here could only mean that it was copied.
    EXPECT_NE(r.headers[1].second, "Mon, 01 Jan 2001 00:00:00 GMT");
    EXPECT_EQ(r.headers[2].first + ": " + r.headers[2].second, "X-App: 1");
    EXPECT_EQ(r.headers[3].first + ": " + r.headers[3].second, "Content-Length: 2");
    EXPECT_EQ(r.headers[4].first + ": " + r.headers[4].second, "Cache-Control: max-age=5");
    // The HTTP/1.0 client asked to keep the connection: it is told so, and it stays usable.
    EXPECT_EQ(r.headers[5].first + ": " + r.headers[5].second, "Connection: keep-alive");
    EXPECT_EQ(r.body, "ok");
    // A second request on the same socket proves that the keep-alive answer was meant, and that
    // the first reply's length left the stream exactly at the next request.
    lab_send(fd, lab_get("/"));
    EXPECT_EQ(lab_read_reply(fd).body, "Tarquell\n");
    close(fd);

    // A chunked body reaches the application decoded, with its exact length.
    fd = lab_connect();
    // Chunks of 3 and 2 bytes make "abcde", so the application gets Content-Length: 5. The chunk
    // extension and the trailer go no further than the daemon. As the client sent no length, the
    // new header stands after the X-Forwarded lines instead of in a place of its own.
    lab_send(fd, "POST /c HTTP/1.1\r\nHost: unit7\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n");
    EXPECT_EQ(lab_read_reply(fd).status, 200);
    close(fd);
    EXPECT_EQ(app_req(2), "POST /c HTTP/1.1\r\nHost: unit7\r\nX-Forwarded-For: 127.0.0.1\r\n"
                          "X-Forwarded-Host: unit7\r\nX-Forwarded-Proto: http\r\n"
                          "Content-Length: 5\r\n\r\n");
    EXPECT_EQ(app_req(2, "body"), "abcde");
}

// Sends two requests over one client connection and counts one connection at the application: the
// daemon keeps its upstream connection for as long as it serves that client, instead of opening
// one for each request.
TEST_F(FrontTest, KeptAliveClientSharesTheApplicationConnection)
{
    start();
    start_app({"FAKE_MODE=echo"});
    int fd = lab_connect();
    for (const char *path : {"/one", "/two"}) {
        lab_send(fd, lab_get(path));
        Reply r = lab_read_reply(fd);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::string("GET ") + path + " ");
    }
    close(fd);
    EXPECT_EQ(app_conns(), 1);
    EXPECT_TRUE(has(app_req(1), "GET /one HTTP/1.1"));
    EXPECT_TRUE(has(app_req(2), "GET /two HTTP/1.1"));
}

/* ---- proxy: framing of the application's answers ---- */

struct FramingRow {
    const char *name;
    std::string reply;
    // Either "close" or "hold". Holding matters for answers whose end has to be found from their
    // framing: a proxy that waited for the close instead would run into its receive limit and
    // answer 504.
    const char *after;                 // what the app does once it has replied
    int status;
    std::string body;
    // Both lists are matched with their exact case. That lets the row with "content-length: 00003"
    // demand "Content-Length: 3" and forbid the lower-case spelling at the same time.
    std::vector<std::string> present;  // "Name: value" lines the client must see
    std::vector<std::string> absent;   // header names the client must not see
};

// Builds n header lines, H-0 to H-(n-1), and nothing for 0. The rows use it to land on either side
// of the limit: 62 of them plus Set-Cookie and Content-Length make 64, which pass, while 64 of
// them make Set-Cookie the 65th, which does not.
static std::string many_headers(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "H-" + std::to_string(i) + ": v\r\n";
    return s;
}

TEST_F(FrontTest, AnswersOfEveryFramingAreRelayedWithExactLength)
{
    start();
    // "X-Long: " has 8 characters, so 8291 letters bring the line to 8299. Ended by a bare LF it
    // is accepted, ended by CR LF it is refused: the CR counts towards the line's length, and that
    // one byte makes the difference.
    std::string long_ok = "X-Long: " + std::string(8299 - 8, 'a');
    // Some numbers behind the rows: chunk size 1a is 26 letters and with the 3 digits makes length
    // 29. The mid-chunk row promises hex 10, 16 bytes, and delivers 9. Hex 20000001 and decimal
    // 536870913 are the same value, one byte more than 512 MiB, and both are refused on the
    // announced size without the data being sent. The 502 rows share one rule: a body whose end is
    // uncertain, or a head that could be read in two ways, is not relayed even in part.
    FramingRow rows[] = {
        {"chunked with extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\nX-A: 1\r\n\r\n"
         "1a;name=val\r\nabcdefghijklmnopqrstuvwxyz\r\n3 ;x\r\n123\r\n0\r\nX-Trailer: t\r\n\r\n",
         "close", 200, "abcdefghijklmnopqrstuvwxyz123",
         {"Content-Length: 29", "X-A: 1"}, {"Transfer-Encoding", "X-Trailer"}},
        // Another coding could not be passed on, as the answer is framed
        // afresh; and one that does not end in chunked leaves the end open.
        {"a coding before chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "close", 502, "", {}, {}},
        {"identity with a length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nok",
         "close", 502, "", {}, {}},
        {"a coding ending in chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\nabc", "close", 502,
         "", {}, {}},
        {"a trailer of a bare CR", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\r\n",
         "close", 502, "", {}, {}},
        {"an HTTP/2 status line", "HTTP/2 200 OK\r\nContent-Length: 2\r\n\r\nok", "close", 502, "", {}, {}},
        {"until close", "HTTP/1.1 200 OK\r\nX-B: 2\r\n\r\nstream until close", "close", 200,
         "stream until close", {"Content-Length: 18"}, {}},
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "hold", 200, "",
         {"Content-Length: 0"}, {}},
        {"content-length replaced in place",
         "HTTP/1.1 200 OK\r\nX-1: a\r\ncontent-length: 00003\r\nX-2: b\r\n\r\nabc", "hold", 200,
         "abc", {"Content-Length: 3"}, {"content-length"}},
        {"unknown code 418", "HTTP/1.1 418 I'm a teapot\r\nContent-Length: 3\r\n\r\ntea", "hold",
         418, "tea", {}, {}},
        {"interim answers are skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal",
         "hold", 200, "final", {"Content-Length: 5"}, {"Link"}},
        {"304 without framing while the app keeps the connection",
         "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n", "hold", 304, "", {"ETag: \"v1\""},
         {"Content-Length"}},
        {"line of 8299 characters before LF",
         "HTTP/1.1 200 OK\r\n" + long_ok + "\nContent-Length: 2\r\n\r\nok", "hold", 200, "ok",
         {long_ok}, {}},
        {"code 99", "HTTP/1.1 99 Odd\r\nContent-Length: 0\r\n\r\n", "hold", 502, "", {}, {}},
        {"101 without an upgrade asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
         "hold", 502, "", {}, {}},
        {"empty status line", "\r\nHTTP/1.1 200 OK\r\n\r\n", "close", 502, "", {}, {}},
        {"status line without a space", "HTTP/1.1-200\r\nContent-Length: 0\r\n\r\n", "close", 502,
         "", {}, {}},
        {"line of 8299 characters before CR LF",
         "HTTP/1.1 200 OK\r\n" + long_ok + "\r\nContent-Length: 2\r\n\r\nok", "hold", 502, "", {},
         {}},
        {"app closes mid-head", "HTTP/1.1 200 OK\r\nContent-Le", "close", 502, "", {}, {}},
        {"app closes mid-chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nonly-part", "close", 502,
         "", {}, {}},
        {"app closes in the trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n",
         "close", 502, "", {}, {}},
        {"negative chunk size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", "hold",
         502, "", {}, {}},
        {"chunk past 512 MiB",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20000001\r\n", "hold", 502, "",
         {}, {}},
        {"length past 512 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 536870913\r\n\r\nabc", "hold",
         502, "", {}, {}},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "hold", 502, "", {},
         {}},
        {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         "close", 502, "", {}, {}},
        {"chunk data longer than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n", "hold", 502,
         "", {}, {}},
        {"size line without hex digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", "hold", 502, "", {}, {}},
        {"size line written 0x",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x10\r\n0123456789abcdef\r\n0\r\n\r\n",
         "hold", 502, "", {}, {}},
        {"lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
         "hold", 502, "", {}, {}},
        {"length not digits", "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc", "hold", 502, "", {}, {}},
        // An answer is relayed whole or not at all.
        {"64 headers, all relayed", "HTTP/1.1 200 OK\r\n" + many_headers(62) + "Set-Cookie: s=1\r\n"
         "Content-Length: 2\r\n\r\nok", "hold", 200, "ok", {"H-61: v", "Set-Cookie: s=1"}, {}},
        {"a Set-Cookie as 65th header", "HTTP/1.1 200 OK\r\n" + many_headers(64) + "Set-Cookie: s=1\r\n"
         "Content-Length: 2\r\n\r\nok", "hold", 502, "", {}, {"Set-Cookie"}},
        {"1,000 headers", "HTTP/1.1 200 OK\r\n" + many_headers(1000) + "Content-Length: 2\r\n\r\nok",
         "hold", 502, "", {}, {}},
        {"a blank before the colon of the framing",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\nContent-Length: 9\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         "hold", 502, "", {}, {}},
        {"a tab before a colon", "HTTP/1.1 200 OK\r\nX-A\t: 1\r\nContent-Length: 2\r\n\r\nok", "hold", 502,
         "", {}, {}},
        {"a folded line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n Set-Cookie: s=1\r\nContent-Length: 2\r\n\r\nok",
         "hold", 502, "", {}, {}},
        {"a tab-folded line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\tmore\r\nContent-Length: 2\r\n\r\nok", "hold",
         502, "", {}, {}},
    };
    // The daemon runs on through all the rows and the application alone is replaced, so each row
    // also checks that the malformed answer before it left the daemon able to serve.
    for (FramingRow &row : rows) {
        SCOPED_TRACE(row.name);
        start_app_reply(row.reply, row.after);
        int fd = lab_connect();
        ASSERT_GE(fd, 0);
        lab_send(fd, lab_get("/page"));
        // Longer than the proxy's 30 s receive limit: an answer that hung
        // would come back as 504 instead of its own status.
        Reply r = lab_read_reply(fd, 45000);
        EXPECT_EQ(r.status, row.status) << r.head;
        // A refused answer is replaced by the daemon's own page, which has to carry both the
        // explanation and the links to the platform's pages. A relayed one must match the script
        // byte for byte and bear the daemon's Server name.
        if (row.status == 502) {
            EXPECT_TRUE(has(r.body, BAD_GATEWAY_TEXT));
            EXPECT_TRUE(has(r.body, PLATFORM_LINKS));
        } else {
            EXPECT_EQ(r.body, row.body);
            EXPECT_EQ(lab_header(r, "Server"), SERVER_NAME);
        }
        // The line is searched for with a CR LF on both sides, so it has to be a complete header
        // line: "Content-Length: 2" would not be found inside "Content-Length: 29".
        for (const std::string &line : row.present)
            EXPECT_TRUE(has(r.head, "\r\n" + line + "\r\n")) << line << "\n" << r.head;
        for (const std::string &name : row.absent)
            EXPECT_FALSE(has(r.head, "\r\n" + name + ":")) << name << "\n" << r.head;
        // Nothing stray follows the answer: the next request on the same
        // connection is answered cleanly.
        lab_send(fd, lab_get("/"));
        EXPECT_EQ(lab_read_reply(fd).body, "Tarquell\n");
        close(fd);
    }
}

// For a code such as 201, for which the daemon sends no reason phrase, the application's "Created"
// is left out but the blank after the code stays, as HTTP/1.1 asks for it even before an empty
// phrase. first_line() does not trim, so the comparison sees that blank.
TEST_F(FrontTest, StatusLineOfUnknownCodeEndsWithTheSpace)
{
    start();
    start_app_reply("HTTP/1.1 201 Created\r\nLocation: /n/1\r\nContent-Length: 0\r\n\r\n");
    Reply r = lab_exchange(lab_get("/new"));
    EXPECT_EQ(first_line(r.head), "HTTP/1.1 201 ");
    EXPECT_EQ(lab_header(r, "Location"), "/n/1");
}

// A 204 has no body by definition, whatever length the application states. The daemon must drop
// both the five bytes and the Content-Length: a client would take a relayed "hello" for the start
// of the next reply.
TEST_F(FrontTest, NoContentDropsTheBodyTheApplicationSentAnyway)
{
    start();
    // The application holds its connection open after replying, so the 204 has to be finished by
    // its status and not by waiting for a close.
    start_app_reply("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\nX-C: 3\r\n\r\nhello",
                    "hold");
    int fd = lab_connect();
    lab_send(fd, lab_get("/nothing"));
    Reply r = lab_read_reply(fd, 45000);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(lab_header(r, "X-C"), "3");
    EXPECT_EQ(lab_header(r, "Content-Length"), "");
    // Were "hello" relayed, it would stand in front of this reply.
    lab_send(fd, lab_get("/"));
    Reply next = lab_read_reply(fd);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "Tarquell\n");
    close(fd);
}

// No application is started here, so nothing listens on port 8090 and the daemon's connect fails
// at once. That is told apart from an application that accepts and then stays silent, which gives
// 504.
TEST_F(FrontTest, ApplicationDownGives503PageAndKeepsTheConnection)
{
    start();
    int fd = lab_connect();
    lab_send(fd, lab_get("/app/index.html"));
    Reply r = lab_read_reply(fd);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(first_line(r.head), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(lab_header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(has(r.body, "<title>Application Not Running</title>"));
    EXPECT_TRUE(has(r.body, APP_DOWN_TEXT));
    EXPECT_TRUE(has(r.body, PLATFORM_LINKS));
    // The page belongs to no navigation entry, and it must not reload itself.
    EXPECT_FALSE(has(r.body, "class=\"active\""));
    EXPECT_FALSE(has(r.body, "http-equiv=\"refresh\""));
    // The second request on this socket shows that the 503 did not close the connection, and the
    // third read would be out of step if the form's body had been left unread.
    lab_send(fd, lab_post("/form", "a=1"));
    EXPECT_EQ(lab_read_reply(fd).status, 503);
    close(fd);
}

TEST_F(FrontTest, SilentApplicationGives504AfterItsTimeout)
{
    start();
    start_app({"FAKE_MODE=silent"});
    // The client waits up to 60 s, well beyond the proxy's 30 s receive limit, so that the
    // daemon's time-out decides the outcome and not the test's own.
    Reply r = lab_exchange(lab_get("/slow"), 60000);
    EXPECT_EQ(r.status, 504);
    EXPECT_EQ(first_line(r.head), "HTTP/1.1 504 Gateway Timeout");
    EXPECT_TRUE(has(r.body, TIMEOUT_TEXT));
    EXPECT_TRUE(has(r.body, PLATFORM_LINKS));
}

/* ---- proxy: large bodies, short bodies, vanishing clients ---- */

static int pattern_ok(const std::string &body)
{
    for (size_t i = 0; i < body.size(); i++)
        if ((unsigned char)body[i] != i % 251)
            return 0;
    return 1;
}

TEST_F(FrontTest, LargeAnswersArriveWhole)
{
    start();
    // 24 MiB, that is 25165824 bytes, sent in three framings. The size is far past what the daemon
    // holds in memory to work out a length, which is why answers without a length come back
    // chunked here, whereas the short ones in the framing table got a Content-Length.
    const size_t size = 24u << 20;
    for (const char *framing : {"chunked", "close", "length"}) {
        SCOPED_TRACE(framing);
        start_app({"FAKE_MODE=big", "FAKE_BIG_SIZE=" + std::to_string(size),
                   std::string("FAKE_BIG_FRAMING=") + framing});
        Reply r = lab_exchange(lab_get("/big"), 60000);
        EXPECT_EQ(r.status, 200);
        // Too long to hold: it streams, under the application's length
        // where it gave one, else in chunks.
        if (std::string(framing) == "length") {
            EXPECT_EQ(lab_header(r, "Content-Length"), std::to_string(size));
        } else {
            EXPECT_EQ(lab_header(r, "Transfer-Encoding"), "chunked");
            // A chunked body that breaks off can look like a short but valid one, so its proper
            // end is checked apart from the size.
            EXPECT_TRUE(r.chunks_complete);
        }
        // The size is asserted before the pattern, because a truncated body would still pass
        // pattern_ok().
        ASSERT_EQ(r.body.size(), size);
        EXPECT_TRUE(pattern_ok(r.body));
    }
}

TEST_F(FrontTest, ClientVanishingMidRelayLeavesTheDaemonServing)
{
    start();
    start_app({"FAKE_MODE=big", "FAKE_BIG_SIZE=" + std::to_string(64u << 20)});
    for (int i = 0; i < 3; i++) {
        int fd = lab_connect();
        lab_send(fd, lab_get("/big"));
        char b[1024];
        // Waiting for the first bytes makes sure that the relay is under way before the client
        // disappears. With 64 MiB to send, the daemon is still in the middle of its writes at that
        // point.
        struct pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1);
        EXPECT_GT(recv(fd, b, sizeof b, 0), 0);
        // Lingering switched on with a time of 0 makes close() send a reset instead of an orderly
        // end. The daemon's next writes then fail, and on Linux a write to a broken connection
        // raises SIGPIPE, which by default ends the process. Doing it three times and then asking
        // for "/" shows that the daemon outlives it.
        struct linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd); // reset, with most of the body still unsent
    }
    Reply r = lab_exchange(lab_get("/"));
    EXPECT_EQ(r.body, "Tarquell\n");
}

TEST_F(FrontTest, RequestBodyShorterThanItsLengthClosesWithoutAnswer)
{
    start();
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The first path is proxied and the other three are the daemon's own forms, so both ways of
    // reading a body are covered.
    for (const char *path : {"/upload", "/network/login", "/network/save", "/network/reboot"}) {
        SCOPED_TRACE(path);
        int fd = lab_connect();
        lab_send(fd, std::string("POST ") + path +
                         " HTTP/1.1\r\nHost: unit7\r\nContent-Length: 10\r\n\r\nabc");
        // Closing just the sending half tells the daemon that 3 of the promised 10 bytes are all
        // there will be, while the test can still read. An answer, even an error, would show up as
        // text below; what is expected is a close with no bytes at all.
        shutdown(fd, SHUT_WR);
        int closed = 0;
        EXPECT_EQ(lab_read_all(fd, 10000, &closed), "");
        EXPECT_TRUE(closed);
        close(fd);
    }
    // The upload streamed towards the application, which never got it whole.
    EXPECT_LE(app_conns(), 1);
    EXPECT_NE(app_req(1, "info").substr(0, 3), "10 ");
}

// Computes the common CRC-32, as used by zlib, bit by bit: start from all ones, reflected
// polynomial, inverted at the end, so an empty string gives 0. It has to agree with the checksum
// the fake application records. Going through the string as unsigned char keeps bytes above 127
// from being sign-extended into the upper bits.
static uint32_t crc32_of(const std::string &s)
{
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

TEST_F(FrontTest, RequestBodiesUpTo128MiBAreForwardedAndLargerGet413)
{
    start();
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    int fd = lab_connect();
    // The length is 128 MiB plus one byte, yet just three bytes follow. The 413 therefore has to
    // come from the header alone, before any upstream connection is made, which the count of 0
    // below confirms.
    lab_send(fd, "POST /up HTTP/1.1\r\nHost: unit7\r\nContent-Length: 134217729\r\n\r\nxyz");
    Reply r = lab_read_reply(fd);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(first_line(r.head), "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_EQ(lab_header(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "body too large\n");
    // The rest of the body may still be on its way, and the daemon does not read it away, so the
    // connection cannot be used for another request and has to close.
    EXPECT_TRUE(lab_closed(fd, 5000));
    close(fd);
    EXPECT_EQ(app_conns(), 0);

    // Exactly 128 MiB, the largest body allowed. Marks 4093 bytes apart, each taken from its own
    // position, keep the body from being uniform: at 4093 the value is 28651, whose low byte is
    // 0xEB. Lost or displaced blocks then change the checksum and not just the length.
    std::string body(134217728, '\0');
    for (size_t i = 0; i < body.size(); i += 4093)
        body[i] = (char)(i * 7);
    fd = lab_connect();
    lab_send(fd, "POST /up HTTP/1.1\r\nHost: unit7\r\nContent-Length: 134217728\r\n\r\n" + body);
    r = lab_read_reply(fd, 120000);
    close(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
    // The application records the length and checksum of what it received, so 128 MiB can be
    // compared without being written out and read back.
    EXPECT_EQ(app_req(1, "info"), "134217728 " + std::to_string(crc32_of(body)));
}

/* ---- a real HTTP server as the application ---- */

TEST_F(FrontTest, RealHttpServerBehindTheProxy)
{
    start();
    std::string root = test_tmpdir("front-www");
    mkdir((root + "/files").c_str(), 0755);
    std::string blob(3u << 20, '\0');
    // A linear congruential generator with a fixed seed, so the blob is the same on each run and a
    // failure can be repeated. Bits 16 to 23 are taken because the lowest bits of such a generator
    // repeat after very short periods. The unsigned arithmetic wraps by definition.
    unsigned x = 12345;
    for (char &c : blob) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 16);
    }
    write_file(root + "/files/blob.bin", blob);
    write_file(root + "/files/note.txt", "hello from disk\n");
    app = lab_spawn({PYTHON, "-m", "http.server", "8090", "--bind", "127.0.0.1", "--directory",
                 root},
                {}, work + "/http.log");
    // The Python server needs a moment to start. Its port is tried every 50 ms for up to 15 s, and
    // if it stays closed the server's own log is printed with the failure.
    long end = now_ms() + 15000;
    while (now_ms() < end && !lab_port_open("127.0.0.1", 8090))
        usleep(50000);
    ASSERT_TRUE(lab_port_open("127.0.0.1", 8090)) << read_file(work + "/http.log");

    Reply r = lab_exchange(lab_get("/files/blob.bin"), 30000);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(lab_header(r, "Server"), SERVER_NAME);
    EXPECT_EQ(lab_header(r, "Content-Length"), std::to_string(blob.size()));
    // Compared with EXPECT_TRUE and not EXPECT_EQ, so that a mismatch does not print 3 MiB of
    // binary data twice.
    EXPECT_TRUE(r.body == blob);
    std::string modified = lab_header(r, "Last-Modified");
    EXPECT_NE(modified, "");

    r = lab_exchange(lab_get("/files/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "note.txt"));

    // The application's own error page passes through unchanged: a 404 is an answer, not a gateway
    // failure, so the daemon must not put one of its pages in its place.
    r = lab_exchange(lab_get("/files/missing.txt"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(lab_header(r, "Content-Length"), std::to_string(r.body.size()));
    EXPECT_TRUE(has(r.body, "404"));

    // A conditional GET: the real server's 304 goes out without a body
    // and the client connection stays in step.
    int fd = lab_connect();
    lab_send(fd, lab_get("/files/note.txt", "If-Modified-Since: " + modified + "\r\n"));
    r = lab_read_reply(fd);
    EXPECT_EQ(r.status, 304);
    // The same file is asked for again on the same connection. Had the daemon sent any bytes after
    // the 304's head, they would be read here as the start of this reply.
    lab_send(fd, lab_get("/files/note.txt"));
    r = lab_read_reply(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello from disk\n");
    close(fd);

    // curl as the client, through the proxy to the real server.
    std::string out;
    EXPECT_EQ(lab_run("curl -s --max-time 20 http://127.0.0.1/files/note.txt", &out), 0);
    EXPECT_EQ(out, "hello from disk\n");
}

/* ---- unit status page ---- */

static std::string hostname(void)
{
    struct utsname u;
    uname(&u);
    return u.nodename;
}

// Escapes the three characters that matter in HTML text, so that expected page fragments can be
// built from any host name. It works in a single pass over the input, so the ampersands it adds
// are not escaped again: "<&>" becomes "&lt;&amp;&gt;". Quotes are left as they are.
static std::string html_esc(const std::string &s)
{
    std::string o;
    for (char c : s) {
        if (c == '&')
            o += "&amp;";
        else if (c == '<')
            o += "&lt;";
        else if (c == '>')
            o += "&gt;";
        else
            o += c;
    }
    return o;
}

// Creates a veth pair, gives one end the MAC and address, and brings that end up. A leftover of
// the same name is deleted first, which takes its peer along, so a test can call this again. It
// changes the network of the namespace it runs in and needs the right to do so. A failed ASSERT
// leaves just this helper; the calling test goes on and fails at its own checks.
static void test_iface(const char *name, const char *mac, const char *addr)
{
    std::string n = name;
    lab_run("ip link del " + n + " 2>/dev/null");
    ASSERT_EQ(lab_run("ip link add " + n + " type veth peer name " + n + "-peer && ip link set " +
                      n + " address " + mac + " && ip addr add " + addr + " dev " + n +
                      " && ip link set " + n + " up"),
              0);
}

TEST_F(FrontTest, StatusPageShowsEveryRow)
{
    test_iface("lbnet", "02:00:00:aa:bb:cc", "10.9.8.7/24");
    write_file(cfg + "/dnsmasq.leases",
                   "1700000000 02:00:00:aa:bb:dd 10.9.8.40 other *\n"
                   "1700000000 02:00:00:AA:BB:CC 10.9.8.50 unit *\n"
                   "1700003600 02:00:00:aa:bb:cc 10.9.8.51 unit-again *\n");
    // Naming the unit after the real host, and giving it the interface's MAC, keeps the warnings
    // about a disagreeing plate out of the rows compared below.
    std::string host = hostname();
    // The requests still name the unit "unit7".
    start({"BRINDLET_UNIT_NAME=" + host, "BRINDLET_UNIT_MAC=02:00:00:AA:BB:CC", "BRINDLET_HOSTS=unit7"});
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    for (const char *path : {"/status", "/status?x=1"}) {
        SCOPED_TRACE(path);
        Reply r = lab_exchange(lab_get(path), 20000);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(lab_header(r, "Content-Type"), "text/html; charset=utf-8");
        const std::string &b = r.body;
        // Without script the page reloads every 10 s; with script it
        // refreshes its content in place.
        EXPECT_TRUE(has(b, "<title>Unit Status</title><noscript><meta http-equiv=\"refresh\" "
                           "content=\"10\"></noscript>"));
        EXPECT_TRUE(has(b, "var id = 'main', wait = 10 * 1000;"));
        EXPECT_TRUE(has(b, "<a href=\"/status\" class=\"active\">Status</a>"));
        std::string e = html_esc(host);
        // The rows are joined into one string, so the test fixes their order and also that
        // nothing, such as a warning, stands between them. The MAC was configured in upper case
        // and is shown in lower case.
        std::string rows =
            "<table><tr><th>Unit</th><td>" + e + "</td></tr>"
            "<tr><th>Identity</th><td>FALLBACK \xE2\x80\x94 no valid identity plate</td></tr>"
            "<tr><th>MAC address</th><td>02:00:00:aa:bb:cc</td></tr>"
            "<tr><th>DHCP lease</th><td>10.9.8.50 &nbsp;(expires 2023-11-14 22:13 UTC; from this unit's own "
            "DHCP router)</td></tr>"
            "<tr><th>DHCP router</th><td>disabled</td></tr>"
            "<tr><th>Password</th><td><span style='color:#a00'>FACTORY PASSWORD</span> \xE2\x80\x94 choose this "
            "unit's own on the <a class='inline' href='/network'>network page</a></td></tr>"
            "<tr><th>Application</th><td><span style='color:#070'>running</span></td></tr>"
            "<tr><th>mDNS names</th><td>" + e + ".local</td></tr><tr><th>System time</th><td>";
        EXPECT_TRUE(has(b, rows)) << b;
        // Clock, uptime and the interface line differ from run to run, so a pattern checks their
        // form. The \S* after lbnet allows for the "@peer" suffix that a veth interface is listed
        // with.
        EXPECT_TRUE(std::regex_search(
            b, std::regex("<tr><th>System time</th><td>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                          "UTC</td></tr><tr><th>Uptime</th><td>\\d+d \\d\\d:\\d\\d</td></tr>"
                          "</table><h3 id=\"ifaces-head\">Interface addresses</h3><pre id=\"ifaces\" "
                          "class=\"box\" tabindex=\"0\" role=\"region\" aria-labelledby=\"ifaces-head\">"
                          "lbnet\\S* +\\S+ +"
                          "10\\.9\\.8\\.7/24[^<]*</pre>")))
            << b;
    }
    // The probe asked exactly this.
    EXPECT_EQ(app_req(1), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nConnection: "
                          "close\r\n\r\n");
}

// A fleet tool asks /status for JSON and reads the same facts; every
// other Accept still gets the page.
TEST_F(FrontTest, StatusAnswersJsonWhenAskedFor)
{
    test_iface("lbnet", "02:00:00:aa:bb:cc", "10.9.8.7/24");
    write_file(cfg + "/dnsmasq.leases", "1700000000 02:00:00:AA:BB:CC 10.9.8.50 unit *\n");
    start({"BRINDLET_UNIT_NAME=press\"7\\", "BRINDLET_UNIT_MAC=02:00:00:aa:bb:cc", "BRINDLET_HOSTS=unit"});
    struct Row {
        const char *name;
        const char *accept;
        int json;
    };
    const Row rows[] = {
        {"plain JSON", "application/json", 1},
        {"JSON among others", "text/plain;q=0.5, Application/JSON", 1},
        {"browser", "text/html,application/xhtml+xml,*/*;q=0.8", 0},
        {"anything", "*/*", 0},
        {"no Accept", nullptr, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string req = "GET /status HTTP/1.1\r\nHost: unit\r\n";
        if (row.accept)
            req += std::string("Accept: ") + row.accept + "\r\n";
        Reply r = lab_exchange(req + "\r\n", 20000);
        EXPECT_EQ(r.status, 200);
        if (!row.json) {
            EXPECT_EQ(lab_header(r, "Content-Type"), "text/html; charset=utf-8");
            EXPECT_TRUE(has(r.body, "<title>Unit Status</title>"));
            continue;
        }
        EXPECT_EQ(lab_header(r, "Content-Type"), "application/json");
        // The same address gives two representations, so a cache has to be told that the answer
        // depends on Accept; otherwise it could hand the JSON to a browser.
        EXPECT_EQ(lab_header(r, "Vary"), "Accept");
        // regex_match has to cover the entire body, so this fixes the fields, their order and the
        // closing newline, and a new field makes it fail until it is added here. The second
        // address is optional, because the kernel may or may not have given the interface an IPv6
        // link-local one by then.
        EXPECT_TRUE(std::regex_match(
            r.body,
            std::regex("\\{\"name\":\"press\\\\\"7\\\\\\\\\",\"mac\":\"02:00:00:aa:bb:cc\","
                       "\"identity_source\":\"FALLBACK \xE2\x80\x94 no valid identity plate\","
                       "\"interface\":\\{\"name\":\"lbnet\",\"present\":true\\},"
                       "\"addresses\":\\[\"10\\.9\\.8\\.7/24\"(,\"[0-9a-f:]+/64\")?\\],"
                       "\"lease\":\"10\\.9\\.8\\.50\",\"lease_expires\":\"2023-11-14 22:13 UTC\","
                       "\"lease_source\":\"local\","
                       "\"router\":\\{\"saved\":false,\"running\":false\\},\"app_running\":false,\"factory_password\":true,"
                       "\"uptime_seconds\":\\d+,\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\","
                       "\"version\":\"[^\"]+\"\\}\n")))
            << r.body;
        EXPECT_TRUE(has(r.body, std::string("\"version\":\"") + SERVER_VERSION + "\"}")) << r.body;
    }
    // Without a lease for the unit the lease is null.
    write_file(cfg + "/dnsmasq.leases", "");
    Reply r = lab_exchange("GET /status HTTP/1.1\r\nAccept: application/json\r\n\r\n", 20000);
    EXPECT_TRUE(has(r.body, "\"lease\":null,\"lease_expires\":null,\"lease_source\":\"unknown\",")) << r.body;
}

TEST_F(FrontTest, StatusPageWarnsWhenPlateAndSystemDisagree)
{
    test_iface("lbnet", "02:00:00:aa:bb:cc", "10.9.8.7/24");
    std::string host = hostname();
    std::string upper = host;
    // toupper() is defined just for values of unsigned char and EOF, so a negative char has to be
    // cast before the call.
    for (char &ch : upper)
        ch = (char)toupper((unsigned char)ch);
    std::string mac_warn = "plate MAC differs from live interface (02:00:00:aa:bb:cc)";
    std::string name_warn = "plate name differs from OS hostname (" + html_esc(host) + ")";
    // MACs are compared without regard to case and names with it, so the upper-cased name draws a
    // warning; a host name without lower-case letters cannot show this, hence the empty
    // expectation when upper equals host. When both differ, the MAC's text comes first, joined by
    // "; ". A missing interface shows "?" in place of its MAC.
    struct {
        const char *name;
        std::vector<std::string> env;
        std::string warning; // empty: no warning span
    } rows[] = {
        {"both agree", {"BRINDLET_UNIT_NAME=" + host, "BRINDLET_UNIT_MAC=02:00:00:AA:BB:CC"}, ""},
        {"both differ", {"BRINDLET_UNIT_NAME=Unit<&>", "BRINDLET_UNIT_MAC=02:00:00:00:00:01"},
         mac_warn + "; " + name_warn},
        {"name only", {"BRINDLET_UNIT_NAME=Unit<&>", "BRINDLET_UNIT_MAC=02:00:00:aa:bb:cc"},
         name_warn},
        {"name differs in case", {"BRINDLET_UNIT_NAME=" + upper,
                                  "BRINDLET_UNIT_MAC=02:00:00:aa:bb:cc"},
         upper == host ? "" : name_warn},
        {"interface missing", {"BRINDLET_UNIT_NAME=" + host, "BRINDLET_UNIT_MAC=02:00:00:aa:bb:cc",
                               "BRINDLET_IFACE=nosuch0"},
         "plate MAC differs from live interface (?)"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The request still names the unit "unit7".
        std::vector<std::string> env = row.env;
        env.push_back("BRINDLET_HOSTS=unit7");
        // The identity comes from the environment the daemon is started with, so every row needs
        // its own start and stop.
        start(env);
        Reply r = lab_exchange(lab_get("/status"), 20000);
        // The daemon is stopped before the checks, so that d.log holds its full output, with
        // whatever a sanitizer reports at exit, when it is examined below.
        lab_stop(&d);
        EXPECT_EQ(r.status, 200);
        // The closing </td> is part of both forms. Without a warning it has to follow the text
        // directly, so a warning that is not expected fails the match as well.
        std::string cell = row.warning.empty()
                               ? "no valid identity plate</td>"
                               : "no valid identity plate <span style='color:#a60'><b>" +
                                     row.warning + "</b></span></td>";
        EXPECT_TRUE(has(r.body, cell)) << r.body;
        EXPECT_TRUE(has(r.body, "<td><span style='color:#a00'>NOT RUNNING</span></td>"));
        EXPECT_TRUE(has(r.body, "<th>DHCP lease</th><td>not known: no router answered at 192.168.128.1 "
                                "within 0.5 s; this unit's addresses are listed below</td>"));
        EXPECT_TRUE(lab_sanitizer_clean(d.log)) << d.log;
    }
    start();
    Reply r = lab_exchange(lab_get("/status"), 20000);
    EXPECT_TRUE(has(r.body, "<h1>unit7</h1>"));
    lab_stop(&d);
    // The same name is used in three places of the page, the table, the mDNS row and the heading,
    // and each has to escape it on its own.
    start({"BRINDLET_UNIT_NAME=Unit<&>", "BRINDLET_HOSTS=unit7"});
    r = lab_exchange(lab_get("/status"), 20000);
    EXPECT_TRUE(has(r.body, "<tr><th>Unit</th><td>Unit&lt;&amp;&gt;</td></tr>"));
    EXPECT_TRUE(has(r.body, "<td>Unit&lt;&amp;&gt;.local</td>"));
    EXPECT_TRUE(has(r.body, "<h1>Unit&lt;&amp;&gt;</h1>"));
}

TEST_F(FrontTest, HealthProbeReadsOnlyTheStatusLine)
{
    start();
    // The probe looks at the second word of the first line. Another protocol name such as ICY
    // passes, and a promised body that never comes does no harm. "200" without a blank after it, a
    // 200 further along the line, and 204 all count as not running.
    struct {
        const char *reply;
        int running;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 1},
        {"HTTP/1.0 200 Fine\r\nContent-Length: 99\r\n\r\n", 1},
        {"ICY 200 OK\r\n", 1},
        {"HTTP/1.1 204 No Content\r\n\r\n", 0},
        {"HTTP/1.1 200\r\n\r\n", 0},
        {"HTTP/1.1 500 not 200 here\r\n\r\n", 0},
        {"NOSPACE\r\n\r\n", 0},
        {"\r\n", 0},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.reply);
        start_app_reply(row.reply);
        Reply r = lab_exchange(lab_get("/status"), 20000);
        EXPECT_EQ(has(r.body, "<span style='color:#070'>running</span>"), row.running);
        EXPECT_EQ(has(r.body, "<span style='color:#a00'>NOT RUNNING</span>"), !row.running);
    }
    // An application that accepts the probe and says nothing must not hold up the page for good:
    // the status still comes, with NOT RUNNING.
    start_app({"FAKE_MODE=silent"});
    Reply r = lab_exchange(lab_get("/status"), 20000);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "NOT RUNNING"));
}

/* ---- request framing ---- */

// What the client gets for a request whose framing is ambiguous or
// malformed, and what the application receives: nothing, or exactly one
// request carrying exactly the client's body.
TEST_F(FrontTest, RequestFramingTable)
{
    start();
    std::string many;
    // With the Host line in front, these 64 headers already make 65, so the row that uses them is
    // over the limit before its Authorization and Content-Length lines are reached.
    for (int i = 0; i < 64; i++)
        many += "X-H" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    // Both prefixes stop inside the head. A row can thus add further headers before it supplies
    // the empty line that ends the head.
    const std::string ch = "POST /up HTTP/1.1\r\nHost: unit7\r\nTransfer-Encoding: chunked\r\n";
    const std::string cl = "POST /up HTTP/1.1\r\nHost: unit7\r\n";
    // In the row with a request inside a chunk, size 15 is hex for 21 bytes: 15 for the request
    // line and 6 for three line ends, so all of it is body. "5, 5" is accepted as the single
    // length 5. The long target is "/" and 8191 letters, 8192 in all. Codings the daemon does not
    // know get 501, while contradictory or malformed framing gets 400.
    struct Row {
        const char *name;
        std::string bytes;
        int status;
        int closes;
        const char *app_body; // the one request's body the application gets; null: no request
    } rows[] = {
        {"chunked body arrives decoded", ch + "\r\n5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n", 200, 0,
         "hello world"},
        {"a request inside a chunk stays body", ch + "\r\n15\r\nGET /x HTTP/1.1\r\n\r\n\r\n\r\n0\r\n\r\n", 200, 0,
         "GET /x HTTP/1.1\r\n\r\n\r\n"},
        {"lengths that agree", cl + "Content-Length: 5, 5\r\n\r\nhello", 200, 0, "hello"},
        {"chunked data longer than its size", ch + "\r\n3\r\nabcdef\r\n0\r\n\r\n", 400, 1, nullptr},
        {"chunk size not hex", ch + "\r\nzz\r\n\r\n", 400, 1, nullptr},
        {"other transfer coding", cl + "Transfer-Encoding: gzip\r\n\r\n", 501, 1, nullptr},
        {"chunked after another coding", cl + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, 1, nullptr},
        {"chunked and a length", ch + "Content-Length: 5\r\n\r\n0\r\n\r\n", 400, 1, nullptr},
        {"negative length", cl + "Content-Length: -5\r\n\r\n", 400, 1, nullptr},
        {"signed length", cl + "Content-Length: +5\r\n\r\nhello", 400, 1, nullptr},
        {"two numbers", cl + "Content-Length: 5 5\r\n\r\nhello", 400, 1, nullptr},
        {"letters", cl + "Content-Length: abc\r\n\r\n", 400, 1, nullptr},
        {"digits then letters", cl + "Content-Length: 3xyz\r\n\r\nabc", 400, 1, nullptr},
        {"lengths that differ", cl + "Content-Length: 3\r\nContent-Length: 40\r\n\r\nabc", 400, 1, nullptr},
        {"65 headers", cl + many + "Authorization: Basic eA==\r\nContent-Length: 0\r\n\r\n", 431, 1, nullptr},
        {"target past its field", "GET /" + std::string(8191, 't') + " HTTP/1.1\r\n\r\n", 414, 1, nullptr},
        {"folded header", cl + "Content-Length: 0\r\n Transfer-Encoding: chunked\r\n\r\n", 400, 1, nullptr},
        {"blank before the colon", cl + "Transfer-Encoding : chunked\r\n\r\n", 400, 1, nullptr},
        {"unknown expectation", cl + "Expect: 200-ok\r\nContent-Length: 1\r\n\r\nx", 417, 1, nullptr},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Starting the application anew for each row also starts its records anew, which the
        // checks of app_conns() and app_req(1) below rely on.
        start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        int fd = lab_connect();
        ASSERT_GE(fd, 0);
        lab_send(fd, row.bytes);
        Reply r = lab_read_reply(fd, 10000);
        EXPECT_EQ(r.status, row.status) << r.head;
        // After a refusal the daemon cannot know where the next request would begin. With lengths
        // 3 and 40, for instance, the bytes after "abc" could be body or a new request. Closing is
        // the one way out that needs no guess.
        if (row.closes) {
            EXPECT_TRUE(lab_closed(fd, 5000));
        } else {
            // The connection still parses: nothing of the body was left behind.
            lab_send(fd, lab_get("/"));
            EXPECT_EQ(lab_read_reply(fd).body, "Tarquell\n");
        }
        close(fd);
        // The daemon frames the body afresh, with one Content-Length and no Transfer-Encoding, so
        // the application has nothing left to interpret. The empty second record shows that
        // nothing inside the body was taken for a request of its own. strlen() is enough here, as
        // none of the bodies holds a zero byte.
        if (row.app_body) {
            EXPECT_EQ(app_conns(), 1);
            EXPECT_EQ(app_req(1, "body"), row.app_body);
            std::string head = app_req(1);
            EXPECT_TRUE(has(head, "\r\nContent-Length: " + std::to_string(strlen(row.app_body)) + "\r\n")) << head;
            EXPECT_FALSE(has(head, "Transfer-Encoding")) << head;
            EXPECT_EQ(app_req(2), "");
        } else {
            EXPECT_EQ(app_req(1), "");
        }
    }
}

TEST_F(FrontTest, ExpectContinueAndPlatformForms)
{
    start();
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // The interim answer comes before the body is sent.
    int fd = lab_connect();
    // The body is held back until the interim answer has been read. A daemon that waited for the
    // body first would leave both sides waiting for each other.
    lab_send(fd, "POST /up HTTP/1.1\r\nHost: unit7\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    Reply interim = lab_read_reply(fd);
    EXPECT_EQ(first_line(interim.head), "HTTP/1.1 100 Continue");
    lab_send(fd, "hello");
    EXPECT_EQ(lab_read_reply(fd).body, "ok");
    close(fd);
    EXPECT_EQ(app_req(1, "body"), "hello");
    // The daemon has dealt with the expectation itself, so the header is not passed on; otherwise
    // the application could send a second 100.
    EXPECT_FALSE(has(app_req(1), "Expect"));

    // A chunked login works like any other.
    Reply r = lab_exchange("POST /network/login HTTP/1.1\r\nHost: unit7\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5\r\npassw\r\n8\r\nord=6093\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, 303);
    EXPECT_NE(lab_cookie(r), "");

    // A form longer than its reader is refused before the client sends it.
    fd = lab_connect();
    // The length by itself is enough to refuse: the client gets 413 in place of the 100 it is
    // waiting for, and never has to send the 100000 bytes.
    lab_send(fd, "POST /network/login HTTP/1.1\r\nHost: unit7\r\nExpect: 100-continue\r\n"
                 "Content-Length: 100000\r\n\r\n");
    r = lab_read_reply(fd);
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(lab_closed(fd, 5000));
    close(fd);
}

TEST_F(FrontTest, AbsoluteFormTargetReachesThePlatformPage)
{
    start();
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\napp");
    // A target with scheme and host is reduced to its path and query before the routing, so it
    // finds the same page as "/status?x=1". The second request shows the same form reaching the
    // application as a plain path.
    Reply r = lab_exchange("GET http://unit7/status?x=1 HTTP/1.1\r\nHost: unit7\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, "<title>Unit Status</title>"));
    r = lab_exchange("GET http://unit7/app/x?y=1 HTTP/1.1\r\nHost: unit7\r\n\r\n");
    EXPECT_EQ(r.body, "app");
    // The status page's own health probe came first.
    EXPECT_EQ(first_line(app_req(2)), "GET /app/x?y=1 HTTP/1.1");
}

// A target without a path reaches the application as "/"; one holding
// a control byte is refused and reaches nobody.
TEST_F(FrontTest, TargetsWithoutAPathOrWithControlBytes)
{
    start();
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\napp");
    // POST is used on purpose: a GET of "/" would be answered by the daemon, and the rewritten
    // request line could not be seen at the application. The scheme is matched in any case, a port
    // is allowed, and a query directly after the host gets the missing "/" put in front of it.
    for (const char *target : {"http://unit7", "HTTP://unit7:80", "http://unit7?x=1"}) {
        SCOPED_TRACE(target);
        Reply r = lab_exchange(std::string("POST ") + target + " HTTP/1.1\r\nHost: unit7\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(r.body, "app");
    }
    EXPECT_EQ(first_line(app_req(1)), "POST / HTTP/1.1");
    EXPECT_EQ(first_line(app_req(2)), "POST / HTTP/1.1");
    EXPECT_EQ(first_line(app_req(3)), "POST /?x=1 HTTP/1.1");
    // A tab inside the target, a tab at its end, an escape byte and a DEL. The count below stays
    // at the 3 of the first loop, so none of these was forwarded.
    for (const char *line : {"GET /a\tb HTTP/1.1", "GET /a\t HTTP/1.1", "GET /a\x1b[1m HTTP/1.1",
                             "GET /a\x7f HTTP/1.1"}) {
        SCOPED_TRACE(line);
        Reply r = lab_exchange(std::string(line) + "\r\nHost: unit7\r\n\r\n");
        EXPECT_EQ(r.status, 400);
    }
    EXPECT_EQ(app_conns(), 3);
}

// The settings login is the unit's own: the application never sees it,
// whatever else the Cookie header carries.
TEST_F(FrontTest, ForwardedRequestsCarryNoLoginCookie)
{
    start();
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\napp");
    std::string tok = lab_first_visit();
    // The checks below cut these 8 characters off to search for the bare token. Without a token
    // they would search for an empty string, which is found in any text, so the test stops here
    // instead.
    ASSERT_EQ(tok.compare(0, 8, "net_tok="), 0) << tok;
    // The cookie's name has to match in full and with its case: net_tokx and NET_TOK stay. Each
    // net_tok is removed, even an empty or outdated one, together with one separator, and a header
    // left with nothing is dropped as a whole. The other cookies keep their bytes, blanks
    // included, as the row with the quoted value shows.
    struct {
        std::string sent;
        std::string forwarded;     // the Cookie line the application gets, "" for none
    } rows[] = {
        {"Cookie: " + tok + "\r\n", ""},
        {"Cookie: a=1; " + tok + "\r\n", "Cookie: a=1\r\n"},
        {"Cookie: " + tok + "; a=1\r\n", "Cookie: a=1\r\n"},
        {"Cookie: b=2;" + tok + ";a=1\r\n", "Cookie: b=2;a=1\r\n"},
        {"Cookie: z=\"q r\";  " + tok + ";  y=3 ; net_tok=old\r\n", "Cookie: z=\"q r\";  y=3 \r\n"},
        {"Cookie: net_tok=; " + tok + "\r\n", ""},
        {"Cookie: a=1\r\nX-Mid: m\r\ncookie: " + tok + "\r\n", "Cookie: a=1\r\n"},
        {"Cookie: net_tokx=1; NET_TOK=2\r\n", "Cookie: net_tokx=1; NET_TOK=2\r\n"},
        {"Cookie: a=1\r\n", "Cookie: a=1\r\n"},
    };
    // The application is not restarted between the rows, so n runs on through all 18 requests, two
    // for each of the nine rows.
    int n = 0;
    for (auto &row : rows) {
        SCOPED_TRACE(row.sent);
        // "/network/anything" lies below a platform path but is not one of the platform's pages,
        // so it is forwarded and has to lose the cookie as well.
        for (const char *path : {"/app", "/network/anything"}) {
            Reply r = lab_exchange(lab_get(path, row.sent));
            EXPECT_EQ(r.body, "app");
            std::string head = app_req(++n);
            EXPECT_FALSE(has(head, tok.substr(8))) << head;
            std::string cookies;
            // Walks the forwarded head line by line. It starts at the first CR LF, which skips the
            // request line, and each step begins two characters after the last one found. Cookie
            // lines are collected in any case, so that the lower-case second header in one of the
            // rows could not slip through unseen.
            for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
                std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
                if (strncasecmp(line.c_str(), "cookie:", 7) == 0)
                    cookies += line + "\r\n";
            }
            EXPECT_EQ(cookies, row.forwarded) << head;
            EXPECT_TRUE(has(head, "Host: unit7\r\n"));
        }
    }
    // The login itself still works on the unit's own pages.
    EXPECT_TRUE(has(lab_exchange(lab_get("/network", "Cookie: a=1; " + tok + "\r\n")).body, "/network/save"));
}

// The unit's own pages answer only to its own names: a page served
// under a name an attacker controls (DNS rebinding) gets 421 instead of
// the settings, however same-site its Origin looks. The application's
// paths pass whatever the Host.
TEST_F(FrontTest, OwnPagesAnswerOnlyToTheUnitsNames)
{
    start({"BRINDLET_HOSTS=scada.plant.example, press-line"});
    start_app_reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\napp");
    // Names are compared without regard to case, a final dot or a port. An IP address in the Host
    // line is accepted whatever its value. A name has to match in full: neither a longer name that
    // starts with unit7 nor the parent domain of a configured name is enough. A missing Host line
    // passes, an empty one does not.
    struct {
        const char *host;     // the whole Host line, "" for none
        int ok;
    } hosts[] = {
        {"", 1},
        {"Host: unit7\r\n", 1},
        {"Host: UNIT7.local.\r\n", 1},
        {"Host: unit7.local:80\r\n", 1},
        {"Host: 127.0.0.1\r\n", 1},
        {"Host: 10.1.2.3:8080\r\n", 1},
        {"Host: [::1]\r\n", 1},
        {"Host: [fe80::2]:80\r\n", 1},
        {"Host: scada.plant.example\r\n", 1},
        {"Host: Press-Line:80\r\n", 1},
        {"Host: evil.example\r\n", 0},
        {"Host: unit7.evil.example\r\n", 0},
        {"Host: unit8.local\r\n", 0},
        {"Host: plant.example\r\n", 0},
        {"Host: \r\n", 0},
    };
    // Each request stops before the Host line, which the loop adds along with the empty line. The
    // last one is a login with 13 bytes of body, so the test on its first letter decides whether a
    // body is sent.
    std::string requests[] = {
        "GET / HTTP/1.1\r\n", "GET /status HTTP/1.1\r\n", "GET /network HTTP/1.1\r\n",
        "POST /network/login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 13\r\n",
    };
    for (auto &h : hosts) {
        SCOPED_TRACE(h.host);
        for (const std::string &req : requests) {
            SCOPED_TRACE(first_line(req));
            std::string body = req[0] == 'P' ? "password=6093" : "";
            Reply r = lab_exchange(req + h.host + "\r\n" + body);
            if (h.ok) {
                EXPECT_NE(r.status, 421);
                // The pages answer 200 and the login answers with the redirect 303.
                EXPECT_TRUE(r.status == 200 || r.status == 303) << r.status;
                continue;
            }
            EXPECT_EQ(r.status, 421);
            EXPECT_EQ(first_line(r.head), "HTTP/1.1 421 Misdirected Request");
            EXPECT_EQ(lab_header(r, "Content-Type"), "text/html; charset=utf-8");
            // The login sent here is a correct one. The missing cookie proves that the name is
            // checked before the form is acted on.
            EXPECT_EQ(lab_header(r, "Set-Cookie"), "");
            EXPECT_TRUE(has(r.body, "<nav><h1>unit7</h1>")) << r.body;
            EXPECT_TRUE(has(r.body, "answer to its IP addresses and to the names unit7 and unit7.local, "
                                    "scada.plant.example, press-line.</p>"))
                << r.body;
        }
    }
    // The rebinding story: the attacker's page, served as evil.example,
    // posts the login from the victim's browser with a matching Origin.
    Reply r = lab_exchange("POST /network/login HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 13\r\n\r\n"
                           "password=6093");
    EXPECT_EQ(r.status, 421);
    EXPECT_EQ(lab_header(r, "Set-Cookie"), "");
    // The application's paths and other methods are not the unit's pages.
    int before = app_conns();
    r = lab_exchange("GET /app HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(r.body, "app");
    EXPECT_TRUE(has(app_req(before + 1), "Host: evil.example\r\n"));
    // The method is judged before the Host: a foreign name with DELETE gets 501 and not 421.
    EXPECT_EQ(lab_exchange("DELETE / HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 501);
    // HEAD of an own page is that page: it answers to the same names only.
    EXPECT_EQ(lab_exchange("HEAD / HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 421);
}

/* ---- resources ---- */

// A head that has not arrived whole 30 s after it began is cut off, so
// slow clients cannot hold the connection slots; a fresh client is
// served meanwhile.
TEST_F(FrontTest, SlowHeadIsCutOffAtItsDeadline)
{
    start();
    int fd = lab_connect();
    lab_send(fd, "GET / HTTP/1.1\r\n");
    int cut = 0;
    // Each round sends one more header line and then waits up to a second for a close, so 40
    // rounds reach past the 30 s limit. As bytes keep arriving, a limit counted from the latest
    // byte would never strike; the cut shows that it counts from the start of the head. A send
    // that fails means the same as a close that is seen.
    for (int i = 0; i < 40 && !cut; i++) {
        EXPECT_EQ(lab_exchange(lab_get("/")).body, "Tarquell\n");
        cut = lab_send(fd, "X-Drip: 1\r\n") != 0 || lab_closed(fd, 1000);
    }
    EXPECT_TRUE(cut);
    close(fd);
}

static const char TCP_ESTABLISHED_HEX[] = "01";

// The kernel's state of the daemon's end of the connection from a client
// port, as /proc/net/tcp shows it ("01" established), "" when gone.
static std::string server_side_state(int client_port)
{
    char want[32];
    snprintf(want, sizeof want, ":0050 0100007F:%04X ", client_port);
    std::string tcp = read_file("/proc/net/tcp");
    size_t at = tcp.find(want);
    if (at == std::string::npos)
        return "";
    return tcp.substr(at + strlen(want), 2);
}

// A client that stops reading is dropped once nothing moves for the send
// time-out, and the daemon goes on serving.
TEST_F(FrontTest, ClientThatStopsReadingIsDropped)
{
    start();
    start_app({"FAKE_MODE=big", "FAKE_BIG_SIZE=" + std::to_string(64u << 20)});
    int fd = lab_connect();
    // A small receive buffer fills soon, so the kernel stops taking data for the client and the
    // daemon's sends stall. The 64 MiB answer is far more than the socket buffers on both sides
    // can swallow.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    lab_send(fd, lab_get("/big"));
    // Never read: after 30 s without progress the daemon lets go of its
    // end, which the kernel then shows as closing, no longer established.
    struct sockaddr_in me;
    socklen_t len = sizeof me;
    ASSERT_EQ(getsockname(fd, (struct sockaddr *)&me, &len), 0);
    EXPECT_EQ(server_side_state(ntohs(me.sin_port)), TCP_ESTABLISHED_HEX);
    // The kernel may still take a little now and then while its send
    // buffer grows to its cap; the time-out runs from the last of that.
    long end = now_ms() + 150000;
    while (now_ms() < end && server_side_state(ntohs(me.sin_port)) == TCP_ESTABLISHED_HEX)
        usleep(1000000);
    EXPECT_NE(server_side_state(ntohs(me.sin_port)), TCP_ESTABLISHED_HEX);
    close(fd);
    EXPECT_EQ(lab_exchange(lab_get("/")).body, "Tarquell\n");
}

// Connections in the middle of an exchange are never closed to make
// room: when every one is busy, a new client waits its turn.
TEST_F(FrontTest, ConnectionsBeyondTheCapWaitTheirTurn)
{
    start({"BRINDLET_MAX_CONNECTIONS=3"});
    start_app({"FAKE_MODE=silent"});
    int held[3];
    // Two of the three places wait for an application that never answers. They stay taken until
    // the proxy's 30 s limit, which is longer than the rest of the test takes, at most about 12 s,
    // so a place can become free only through the close below.
    for (int i = 0; i < 2; i++) {
        held[i] = lab_connect();
        lab_send(held[i], lab_get("/app"));
    }
    // The third holds the daemon's own form, its body still to come.
    held[2] = lab_connect();
    lab_send(held[2], "POST /network/login HTTP/1.1\r\nHost: unit7\r\nContent-Length: 100\r\n\r\n");
    // Gives the daemon time to take up all three connections before the fourth arrives.
    usleep(300000);
    // Connecting succeeds although no place is free, because the kernel completes the handshake
    // for connections that have not been accepted yet. The request waits in the socket's buffer
    // until the daemon gets to it.
    int waiting = lab_connect();
    ASSERT_GE(waiting, 0);
    lab_send(waiting, lab_get("/"));
    Reply r = lab_read_reply(waiting, 1500);
    // A status of -1 means that no reply came within the 1.5 s: the newcomer was neither served
    // nor turned away.
    EXPECT_EQ(r.status, -1);
    close(held[2]);
    r = lab_read_reply(waiting, 10000);
    EXPECT_EQ(r.body, "Tarquell\n");
    close(waiting);
    close(held[0]);
    close(held[1]);
}

// When no thread can be started for a connection, the client hears so and
// the log says it once, not once a client; those already held are served.
TEST_F(FrontTest, ConnectionWithoutAThreadIsAnswered503)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit does not mix with sanitizer shadow memory";
#endif
    start();
    // Two held connections use up any thread stack the C library kept.
    int held[2];
    for (int &fd : held) {
        fd = lab_connect();
        lab_send(fd, lab_get("/"));
        ASSERT_EQ(lab_read_reply(fd).status, 200);
    }
    // The daemon's address space is capped 64 KiB above its present size. That leaves room for
    // small allocations but not for mapping the stack of another thread. For a size of 100000 kB
    // the limit is (100000 + 64) * 1024 = 102465536 bytes, as prlimit counts in bytes.
    long vm = lab_vm_size_kb(d.pid);
    ASSERT_GT(vm, 0);
    std::string limit = std::to_string((vm + 64) * 1024);
    ASSERT_EQ(lab_run("prlimit --pid " + std::to_string(d.pid) + " --as=" + limit + ":" + limit), 0);
    // Three refusals, so that the check on the log below can tell one message for the condition
    // from one for each client.
    for (int i = 0; i < 3; i++) {
        Reply r = lab_exchange(lab_get("/"));
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "server busy, try again.\n");
    }
    lab_send(held[0], lab_get("/"));
    EXPECT_EQ(lab_read_reply(held[0]).body, "Tarquell\n");
    // The daemon is still running, so its pending output is first collected into d.log. The second
    // search begins behind the first hit and has to find nothing.
    lab_drain(&d);
    const std::string line = "brindletd: cannot start a connection thread";
    size_t first = d.log.find(line);
    EXPECT_NE(first, std::string::npos) << d.log;
    EXPECT_EQ(d.log.find(line, first + line.size()), std::string::npos) << d.log;
    for (int fd : held)
        close(fd);
}

// A unit that is not the router shows the lease the router holds for it,
// asked from the router's JSON; without an answer it says so plainly.
TEST_F(FrontTest, StatusShowsTheLeaseTheRouterHolds)
{
    test_iface("lbnet", "02:00:00:aa:bb:cc", "192.168.128.150/24");
    std::string router = test_tmpdir("router-standin");
    // The router's address on loopback of this private namespace, and a
    // stand-in for its site that logs each ask.
    ASSERT_EQ(lab_run("ip addr add 192.168.128.1/32 dev lo"), 0);
    write_file(router + "/answer", "{\"lease\":\"192.168.128.150\",\"lease_expires\":\"2023-11-14 22:13 UTC\"}\n");
    write_file(router + "/site.py",
               "import http.server, sys\n"
               "d = sys.argv[1]\n"
               "class H(http.server.BaseHTTPRequestHandler):\n"
               "    def do_GET(self):\n"
               "        open(d + '/asked', 'a').write(self.path + '\\n')\n"
               "        b = open(d + '/answer', 'rb').read()\n"
               "        self.send_response(200)\n"
               "        self.send_header('Content-Type', 'application/json')\n"
               "        self.send_header('Content-Length', str(len(b)))\n"
               "        self.end_headers()\n"
               "        self.wfile.write(b)\n"
               "    def log_message(self, *a): pass\n"
               "http.server.HTTPServer(('192.168.128.1', 80), H).serve_forever()\n");
    pid_t site = lab_spawn({"python3", router + "/site.py", router}, {}, router + "/site.log");
    ASSERT_GT(site, 0);
    for (int i = 0; i < 100 && !lab_port_open("192.168.128.1", 80); i++)
        usleep(50000);
    // The stand-in holds port 80 of the router's address: the front door
    // takes 8080.
    auto on_8080 = [&]() {
        lab_stop(&d);
        ASSERT_EQ(lab_start(&d, lab_front_env(cfg, {"BRINDLET_UNIT_MAC=02:00:00:aa:bb:cc", "BRINDLET_PORT=8080"}),
                            8080),
                  0)
            << d.log;
    };
    // Does for port 8080 what the other tests get from lab_exchange() on the usual port, with a
    // fresh connection for each request.
    auto ask = [&](const std::string &request) {
        int fd = lab_connect("127.0.0.1", 8080);
        lab_send(fd, request);
        Reply got = lab_read_reply(fd, 20000);
        close(fd);
        return got;
    };
    on_8080();
    Reply r = ask(lab_get("/status"));
    EXPECT_TRUE(has(r.body, "<th>DHCP lease</th><td>192.168.128.150 &nbsp;(expires 2023-11-14 22:13 UTC; as the "
                            "router 192.168.128.1 holds it)</td>"))
        << r.body << d.log;
    r = ask("GET /status HTTP/1.1\r\nAccept: application/json\r\n\r\n");
    EXPECT_TRUE(has(r.body, "\"lease\":\"192.168.128.150\",\"lease_expires\":\"2023-11-14 22:13 UTC\","
                            "\"lease_source\":\"router\","))
        << r.body;
    // Answers are kept: two pages within seconds asked once.
    EXPECT_EQ(read_file(router + "/asked"), "/lease?mac=02:00:00:aa:bb:cc\n");

    // The router holds no lease for the unit: its address came another way.
    write_file(router + "/answer", "{\"lease\":null,\"lease_expires\":null}\n");
    on_8080();
    r = ask(lab_get("/status"));
    EXPECT_TRUE(has(r.body, "<th>DHCP lease</th><td>none: the router 192.168.128.1 holds no lease for this unit, "
                            "so its addresses (below) were set another way (by hand, or by another DHCP "
                            "server)</td>"))
        << r.body;
    EXPECT_FALSE(has(r.body, "(no lease)"));
    kill(site, SIGKILL);
    waitpid(site, nullptr, 0);
}

// BRINDLET_IFACE naming no interface of the unit: the start says so once,
// and the status page names it where the MAC and the addresses would be,
// rather than a "?" or an empty box.
TEST_F(FrontTest, AMissingInterfaceIsNamed)
{
    start({"BRINDLET_IFACE=nosuch0", "BRINDLET_UNIT_NAME=unit7"});
    EXPECT_TRUE(lab_wait_log(&d, "brindletd: interface nosuch0 not found: its MAC and addresses are unknown "
                                 "(BRINDLET_IFACE names the interface facing the machine network)\n",
                             2000))
        << d.log;
    // The page shows this sentence in two places, the MAC row and the box of addresses, so it is
    // written once and checked in both.
    const std::string named = "not known: this unit has no interface nosuch0 (BRINDLET_IFACE names the one "
                              "facing the machine network)";
    Reply r = lab_exchange(lab_get("/status"), 20000);
    EXPECT_TRUE(has(r.body, "<tr><th>MAC address</th><td>" + named + "</td></tr>")) << r.body;
    EXPECT_TRUE(has(r.body, "aria-labelledby=\"ifaces-head\">" + named + "</pre>")) << r.body;
    r = lab_exchange("GET /status HTTP/1.1\r\nHost: unit7\r\nAccept: application/json\r\n\r\n", 20000);
    EXPECT_TRUE(has(r.body, "\"interface\":{\"name\":\"nosuch0\",\"present\":false},\"addresses\":[],")) << r.body;
    // The interface there, without addresses: its line says so.
    test_iface("lbnet", "02:00:00:aa:bb:cc", "10.9.8.7/24");
    lab_run("ip addr flush dev lbnet");
    lab_stop(&d);
    start({"BRINDLET_UNIT_NAME=unit7"});
    r = lab_exchange(lab_get("/status"), 20000);
    // The state may be UP or DOWN, since the other end of the veth pair is never brought up. A
    // link-local IPv6 address may or may not be there when the page is built, so both that address
    // and the note about missing addresses are optional.
    EXPECT_TRUE(std::regex_search(r.body, std::regex("aria-labelledby=\"ifaces-head\">lbnet +(UP|DOWN) +"
                                                     "(fe80::[0-9a-f:]+/64)?( \\(no addresses\\))?</pre>")))
        << r.body;
    EXPECT_TRUE(has(r.body, "<tr><th>MAC address</th><td>02:00:00:aa:bb:cc</td></tr>")) << r.body;
    lab_drain(&d);
    // The first run did write "not found", so this holds only because d.log contains nothing but
    // the second run's output.
    EXPECT_FALSE(has(d.log, "not found")) << d.log;
}

// A settings folder moved by the operator starts empty: when the
// package's folder holds settings, the log says where they are. The
// package's folder is a tmpfs here, in the test's own mount namespace.
TEST_F(FrontTest, AnEmptyMovedFolderSaysWhereTheSettingsAre)
{
    // The mount covers the real /var/lib, so the files written below go to memory and leave the
    // machine's own settings alone. If it fails the test has to stop, as the loop deletes whatever
    // lies in that folder.
    ASSERT_EQ(lab_run("mount -t tmpfs tmpfs /var/lib && mkdir -p /var/lib/brindletd"), 0);
    struct Row {
        const char *name;
        const char *in_package; // file made in the package's folder, or null
        const char *in_moved;   // file made in the moved folder, or null
        int said;
    };
    // Either of the two files counts as settings, in both folders. The message needs both
    // conditions at once: nothing in the moved folder and something in the package's.
    const Row rows[] = {
        {"settings left in the package's folder", "netconfig.json", nullptr, 1},
        {"only the password record left there", "netpassword", nullptr, 1},
        {"the moved folder has its own", "netconfig.json", "netpassword", 0},
        {"nothing anywhere: a fresh unit", nullptr, nullptr, 0},
    };
    const std::string line = "brindletd: settings folder " + cfg + " holds no settings, but /var/lib/brindletd "
                             "does: the factory password and the router off are in force until they are moved here\n";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Both folders are emptied first, since files from the row before, or written by the
        // daemon's last run, would change what this row is about.
        lab_run("rm -f /var/lib/brindletd/* " + cfg + "/*");
        if (row.in_package)
            write_file(std::string("/var/lib/brindletd/") + row.in_package, "x\n");
        if (row.in_moved)
            write_file(cfg + "/" + row.in_moved, "x\n");
        start();
        // Stopping the daemon before the check makes sure that all of its output has reached
        // d.log, so the absence of the line can be relied on as well.
        lab_stop(&d);
        EXPECT_EQ(has(d.log, line), row.said) << d.log;
    }
    // The package's own folder never points at itself.
    write_file("/var/lib/brindletd/netconfig.json", "x\n");
    // The daemon is started directly through lab_start(), as start() would use the test's own
    // folder. Here the folder in use and the package's folder are the same.
    ASSERT_EQ(lab_start(&d, lab_front_env("/var/lib/brindletd", {})), 0) << d.log;
    lab_stop(&d);
    EXPECT_FALSE(has(d.log, "holds no settings")) << d.log;
    // Detaching takes the mount out of the tree at once, even if something still has a file open
    // in it, so this does not fail for being busy.
    umount2("/var/lib", MNT_DETACH);
}
