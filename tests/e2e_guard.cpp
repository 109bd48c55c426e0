// The password's own rules against the real daemon, tried as an outsider
// would: guesses sent on parallel connections, logins racing a change,
// two changes at once, a stored password that cannot be read, and links
// planted where the daemon writes its files.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lab.h"
#include "pwhash.h"

static const char FACTORY[] = "6093";
static const char STORED[] = "stored-pw-1";
static const char WRONG_TITLE[] = "<title>Wrong password \xE2\x80\x94 Network Configuration</title>";
static const char UNREADABLE_TITLE[] = "<title>Password unreadable \xE2\x80\x94 Network Configuration</title>";
static const char UNREADABLE_SAID[] = "<b>The stored password cannot be read</b>";
static const char LOGIN_FORM[] = "<form method=\"post\" action=\"/network/login\">";
static const char SETTINGS_FORM[] = "<form method=\"post\" action=\"/network/save\">";

// A connection from 127.0.0.n.
static int connect_from(int n)
{
    return lab_connect_from(("127.0.0." + std::to_string(n)).c_str());
}

static std::string change_form(const std::string &current, const std::string &fresh)
{
    return "current=" + current + "&new=" + fresh + "&again=" + fresh;
}

// Requests sent whole but their last byte, so that the daemon has them
// all in hand; then the last bytes go out together and the answers are
// read. One connection per request, from 127.0.0.from[i].
static std::vector<Reply> all_at_once(const std::vector<std::string> &reqs, const std::vector<int> &from)
{
    std::vector<int> fds;
    for (size_t i = 0; i < reqs.size(); i++) {
        int fd = connect_from(from[i]);
        if (fd >= 0)
            lab_send(fd, reqs[i].substr(0, reqs[i].size() - 1));
        fds.push_back(fd);
    }
    usleep(300000);
    for (size_t i = 0; i < reqs.size(); i++)
        if (fds[i] >= 0)
            lab_send(fds[i], reqs[i].substr(reqs[i].size() - 1));
    std::vector<Reply> out;
    for (int fd : fds) {
        Reply r = {};
        r.status = -1;
        if (fd >= 0) {
            r = lab_read_reply(fd, 30000);
            close(fd);
        }
        out.push_back(r);
    }
    return out;
}

struct GuardLab : ::testing::Test {
    LabDaemon d = {-1, -1, ""};
    std::string cfg = test_tmpdir("guard-cfg");

    void start(std::vector<std::string> more = {})
    {
        ASSERT_EQ(lab_start(&d, lab_front_env(cfg, more)), 0) << d.log;
    }

    // The password chosen on the first visit, so a PBKDF2 record is in force.
    void store(const char *password) { ASSERT_NE(lab_first_visit(password), ""); }

    void TearDown() override { lab_finish(&d); }
};

/* ---- the brake ---- */

// n wrong passwords sent at the same moment from one address (the last
// octet from): how many were judged, how many told to wait.
struct GuessCount {
    int checked, braked;
};
static GuessCount parallel_guesses(int n, int from)
{
    std::vector<std::string> reqs(n, lab_post("/network/login", "password=wrong-guess"));
    GuessCount c = {0, 0};
    for (const Reply &r : all_at_once(reqs, std::vector<int>(n, from))) {
        if (r.status == 200 && has(r.body, WRONG_TITLE))
            c.checked++;
        else if (r.status == 429)
            c.braked++;
    }
    printf("%d parallel guesses: %d checked, %d told to wait\n", n, c.checked, c.braked);
    return c;
}

// Forty wrong passwords from one address, completed at the same moment
// against a stored record (each check a slow hash): no more are looked
// at than the brake lets a serial guesser try, the rest told to wait.
TEST_F(GuardLab, ParallelGuessesAreBrakedAsSerialOnes)
{
    start();
    store(STORED);
    GuessCount c = parallel_guesses(40, 9);
    EXPECT_GE(c.checked, 1);
    EXPECT_LE(c.checked, 5);
    EXPECT_EQ(c.checked + c.braked, 40);
    // The right password from there now waits its turn like any guess.
    Reply r = lab_exchange(lab_post("/network/login", std::string("password=") + STORED));
    EXPECT_TRUE(r.status == 303 || r.status == 429) << r.status;
}

// Five wrong passwords from one address at the same moment, each within
// the free tries: only one is judged at a time, so the others, arriving
// while it is, are told to wait instead of being judged beside it
// without knowing its outcome.
TEST_F(GuardLab, GuessesFromOneAddressAreJudgedOneAtATime)
{
    start();
    store(STORED);
    GuessCount c = parallel_guesses(5, 11);
    EXPECT_GE(c.checked, 1);
    EXPECT_LE(c.checked, 2);
    EXPECT_EQ(c.checked + c.braked, 5);
}

// One request from 127.0.a.b on a fresh connection.
static Reply exchange_from2(int a, int b, const std::string &bytes, int timeout_ms = 30000)
{
    return lab_exchange_from(("127.0." + std::to_string(a) + "." + std::to_string(b)).c_str(), bytes, timeout_ms);
}

static const char CHECKS_FULL[] = "The unit is checking other passwords right now; yours was not looked at.";

// Eighty addresses give one wrong password each at the same moment: two
// checks run at once and the others wait in line; whoever the checks
// cannot take within the line's time hears 429 with Retry-After, and
// that try was never judged, so it is not charged: the address then has
// all its five free tries.
TEST_F(GuardLab, TwoChecksAtOnceAcrossAddressesAndTheRestAreNotCharged)
{
    start();
    store(STORED);
    const int AT_ONCE = 80;
    std::vector<int> from;
    for (int i = 0; i < AT_ONCE; i++)
        from.push_back(100 + i);
    std::vector<Reply> got = all_at_once(std::vector<std::string>(AT_ONCE, lab_post("/network/login", "password=wrong-guess")), from);
    int checked = 0, busy = -1;
    std::vector<int> refused;
    for (size_t i = 0; i < got.size(); i++) {
        const Reply &r = got[i];
        if (r.status == 200 && has(r.body, WRONG_TITLE)) {
            checked++;
        } else if (r.status == 429) {
            refused.push_back(from[i]);
            EXPECT_EQ(lab_header(r, "Retry-After"), "1");
            EXPECT_TRUE(has(r.body, CHECKS_FULL)) << r.body;
        }
    }
    printf("%d addresses at once: %d checked, %zu told to come back\n", AT_ONCE, checked, refused.size());
    EXPECT_EQ(checked + (int)refused.size(), AT_ONCE);
    EXPECT_GE(checked, 2);
    if (refused.empty())
        GTEST_SKIP() << "every guess was checked within the line's time: nothing refused to look at";
    busy = refused[0];
    for (int k = 1; k <= 5; k++) {
        Reply r = exchange_from2(0, busy, lab_post("/network/login", "password=wrong-guess"));
        EXPECT_TRUE(r.status == 200 && has(r.body, WRONG_TITLE)) << "free try " << k << ": " << r.status;
    }
}

// Two hundred addresses guess against a stored password as fast as they
// are let; a technician on another address keeps asking for the status
// page, and every answer comes within a second.
TEST_F(GuardLab, TheTechniciansStatusPageStaysQuickWhileManyAddressesGuess)
{
    start();
    store(STORED);
    const int ADDRS = 200, THREADS = 50, GUESS_MS = 8000;
    std::atomic<int> stop{0}, judged{0}, told_wait{0};
    std::vector<std::thread> guessers;
    for (int t = 0; t < THREADS; t++)
        guessers.emplace_back([&, t] {
            for (int i = t; !stop; i = (i + THREADS) % ADDRS) {
                Reply r = exchange_from2(1, 1 + i, lab_post("/network/login", "password=wrong-guess"));
                if (r.status == 200)
                    judged++;
                else if (r.status == 429)
                    told_wait++;
            }
        });
    std::vector<long> took;
    long end = now_ms() + GUESS_MS;
    usleep(500000);
    while (now_ms() < end) {
        long t0 = now_ms();
        Reply r = exchange_from2(9, 9, lab_get("/status"), 10000);
        took.push_back(r.status == 200 ? now_ms() - t0 : 99999);
        usleep(200000);
    }
    stop = 1;
    for (std::thread &t : guessers)
        t.join();
    std::sort(took.begin(), took.end());
    ASSERT_FALSE(took.empty());
    printf("200 guessing addresses: %d judged, %d told to wait; technician's /status over %zu asks: median %ld ms, "
           "slowest %ld ms\n",
           judged.load(), told_wait.load(), took.size(), took[took.size() / 2], took.back());
    EXPECT_GT(judged.load(), 0);
    EXPECT_LT(took.back(), 1000);
}

// 256 addresses guess once, two more keep guessing: the brake has room
// for every one of them and for a technician who comes next, on an
// address of their own, with the right password: let in at once.
TEST_F(GuardLab, ATechnicianOnANewAddressIsNeverBrakedWithTheGuessers)
{
    start();
    for (int i = 0; i < 256; i++) {
        Reply r = exchange_from2(2 + i / 200, 1 + i % 200, lab_post("/network/login", "password=wrong-guess"));
        ASSERT_EQ(r.status, 200) << i;
    }
    int braked = 0;
    for (int k = 0; k < 12; k++)
        for (int g = 0; g < 2; g++)
            braked += exchange_from2(4, 1 + g, lab_post("/network/login", "password=wrong-guess")).status == 429;
    EXPECT_GT(braked, 0) << "the two go on guessing and are braked";
    long t0 = now_ms();
    Reply r = exchange_from2(5, 1, lab_post("/network/login", std::string("password=") + FACTORY));
    printf("after 258 guessing addresses the technician's login answered %d in %ld ms\n", r.status, now_ms() - t0);
    EXPECT_EQ(r.status, 303);
    EXPECT_TRUE(has(lab_cookie(r), "net_tok=")) << r.head;
}

/* ---- changes and logins in order ---- */

// Logins with the old password keep coming from many addresses while
// one session changes it. Whatever token such a login earned is void
// once the page says every other login has ended.
TEST_F(GuardLab, NoLoginWithTheOldPasswordOutlivesAChange)
{
    start();
    store(STORED);
    std::string mine = "Cookie: " + lab_login(STORED) + "\r\n";
    std::atomic<int> stop{0};
    std::mutex mx;
    std::vector<std::string> earned;
    std::vector<std::thread> racers;
    for (int t = 0; t < 8; t++)
        racers.emplace_back([&, t] {
            while (!stop) {
                int fd = connect_from(20 + t);
                if (fd < 0)
                    continue;
                lab_send(fd, lab_post("/network/login", std::string("password=") + STORED));
                Reply r = lab_read_reply(fd, 30000);
                close(fd);
                if (r.status == 303) {
                    std::lock_guard<std::mutex> g(mx);
                    earned.push_back(lab_cookie(r));
                }
            }
        });
    usleep(500000);
    // The logins keep both checks busy; the change waits its turn in line
    // behind at most one login from each racer. Where checks are slow
    // (the race checker's build) that can outlast the line's ten seconds:
    // the user presses again and is in line once more.
    Reply r;
    for (int k = 0; k < 3; k++) {
        r = lab_exchange(lab_post("/network/password", change_form(STORED, "after-change-1"), mine), 60000);
        if (r.status != 429)
            break;
    }
    stop = 1;
    for (auto &t : racers)
        t.join();
    ASSERT_TRUE(lab_password_changed(r)) << r.body;
    EXPECT_GT(earned.size(), 0u);
    int alive = 0;
    for (const std::string &c : earned)
        if (has(lab_exchange(lab_get("/network", "Cookie: " + c + "\r\n")).body, SETTINGS_FORM))
            alive++;
    printf("%zu logins with the old password during the change; %d still live after it\n", earned.size(), alive);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(lab_login(STORED), "");
    EXPECT_NE(lab_login("after-change-1"), "");
}

// Two sessions change the password at the same moment: one change wins,
// the other is judged against the password the first stored, and refused.
TEST_F(GuardLab, TwoChangesAtOnceAreOneAfterTheOther)
{
    start();
    store(STORED);
    std::string a = "Cookie: " + lab_login(STORED) + "\r\n";
    std::string b = "Cookie: " + lab_login(STORED) + "\r\n";
    std::vector<Reply> got = all_at_once({lab_post("/network/password", change_form(STORED, "first-new-1"), a),
                                          lab_post("/network/password", change_form(STORED, "second-new-2"), b)},
                                         {2, 3});
    int won = -1, refused = 0;
    for (int i = 0; i < 2; i++) {
        if (lab_password_changed(got[i]))
            won = i;
        else if (has(got[i].body, "the current password is wrong."))
            refused++;
    }
    ASSERT_GE(won, 0);
    EXPECT_EQ(refused, 1);
    const char *kept = won == 0 ? "first-new-1" : "second-new-2";
    const char *lost = won == 0 ? "second-new-2" : "first-new-1";
    EXPECT_NE(lab_login(kept), "");
    EXPECT_EQ(lab_login(lost), "");
    EXPECT_EQ(lab_login(STORED), "");
}

// Two technicians make the unit's first visit at the same moment: one
// choice wins, the other is judged after it, when the factory password
// is no longer in force, and refused.
TEST_F(GuardLab, TwoFirstVisitsAtOnceChooseOnePassword)
{
    start();
    std::string a = "Cookie: " + lab_login(FACTORY) + "\r\n";
    std::string b = "Cookie: " + lab_login(FACTORY) + "\r\n";
    std::vector<Reply> got = all_at_once({lab_post("/network/password", "new=first-own-1&again=first-own-1", a),
                                          lab_post("/network/password", "new=second-own-2&again=second-own-2", b)},
                                         {2, 3});
    int won = -1, refused = 0;
    for (int i = 0; i < 2; i++) {
        if (lab_password_changed(got[i]))
            won = i;
        else if (got[i].status == 403 && has(got[i].body, LOGIN_FORM))
            refused++;
    }
    ASSERT_GE(won, 0) << got[0].body << got[1].body;
    EXPECT_EQ(refused, 1) << got[0].body << got[1].body;
    EXPECT_NE(lab_login(won == 0 ? "first-own-1" : "second-own-2"), "");
    EXPECT_EQ(lab_login(won == 0 ? "second-own-2" : "first-own-1"), "");
    EXPECT_EQ(lab_login(FACTORY), "");
}

// A password stored through the service procedure while a factory login
// stands open: that login can no longer choose, and the stored one stays.
TEST_F(GuardLab, AFactoryLoginCannotReplaceAPasswordStoredMeanwhile)
{
    start();
    std::string f = "Cookie: " + lab_login(FACTORY) + "\r\n";
    char rec[PW_RECORD_MAX + 1];
    ASSERT_EQ(pw_make(STORED, rec, sizeof rec - 1), 0);
    write_file(cfg + "/netpassword", std::string(rec) + "\n");
    Reply r = lab_exchange(lab_post("/network/password", "new=late-choice-1&again=late-choice-1", f));
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(has(r.body, "this unit's own password was chosen meanwhile. Log in with it.")) << r.body;
    EXPECT_TRUE(has(r.body, LOGIN_FORM));
    EXPECT_EQ(read_file(cfg + "/netpassword"), std::string(rec) + "\n");
    EXPECT_NE(lab_login(STORED), "");
    EXPECT_EQ(lab_login("late-choice-1"), "");
    // The factory login is still good for nothing else.
    EXPECT_EQ(lab_exchange(lab_post("/network/save", "dhcp_server=on", f)).status, 403);
}

/* ---- a stored password that cannot be read ---- */

// Only "no such file" means the factory password. A folder in its place,
// a read that fails, a damaged record: every password given on the page
// is refused, the page says how to recover, the log says it once, and
// the service's variable still works. Removing the file recovers.
TEST_F(GuardLab, AnUnreadableStoredPasswordFailsClosed)
{
    struct Row {
        const char *name;
        std::function<void(const std::string &path)> plant;
        const char *logged;
    };
    const Row rows[] = {
        {"a folder", [](const std::string &p) { mkdir(p.c_str(), 0700); }, "cannot be read: Is a directory"},
        // Reading a process's own memory from address 0 fails with EIO.
        {"a read error", [](const std::string &p) { ASSERT_EQ(symlink("/proc/self/mem", p.c_str()), 0); },
         "cannot be read: Input/output error"},
        {"a damaged record", [](const std::string &p) { write_file(p, "pbkdf2-sha256$40000$00zz\n"); },
         "is damaged"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = cfg + "/netpassword";
        lab_run("rm -rf " + path);
        row.plant(path);
        start();
        Reply page = lab_exchange(lab_get("/network"));
        EXPECT_TRUE(has(page.body, UNREADABLE_SAID)) << page.body;
        EXPECT_TRUE(has(page.body, path));
        EXPECT_TRUE(has(page.body, LOGIN_FORM));
        for (const char *pw : {FACTORY, STORED}) {
            Reply r = lab_exchange(lab_post("/network/login", std::string("password=") + pw));
            EXPECT_EQ(r.status, 200) << pw;
            EXPECT_TRUE(has(r.body, UNREADABLE_TITLE)) << pw;
        }
        lab_drain(&d);
        EXPECT_TRUE(has(d.log, row.logged)) << d.log;
        size_t first = d.log.find("brindletd: password file");
        EXPECT_EQ(d.log.find("brindletd: password file", first + 1), std::string::npos) << "logged once";
        lab_stop(&d);
        start({"BRINDLET_NET_PASSWORD=from-the-service"});
        EXPECT_NE(lab_login("from-the-service"), "");
        lab_stop(&d);
        lab_run("rm -rf " + path);
        start();
        EXPECT_NE(lab_login(FACTORY), "");
        lab_stop(&d);
    }
}

/* ---- files written as root ---- */

// Links planted at every temporary name the daemon could once be made to
// open (its pid and a counter) point at a file of someone else's: saving
// the setting and changing the password leave that file as it was, and
// put regular files of their own in place. A folder made for the
// settings is the daemon's alone. Beyond the names tried here, the test
// seam tells how every file in the folder was created: each exclusively,
// following no link, under a name unlike any other and holding nothing
// one could guess ahead (no pid, no counter).
TEST_F(GuardLab, WritesFollowNoPlantedLink)
{
    std::string base = test_tmpdir("guard-home");
    cfg = base + "/made/config";
    std::vector<std::string> seam = {std::string("LD_PRELOAD=") + FAULT_LIB, "FAULT_WATCH=" + cfg};
    const char *asan = getenv("ASAN_OPTIONS");
    seam.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
    start(seam);
    struct stat st;
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string victim = base + "/victim";
    write_file(victim, "someone else's\n");
    chmod(victim.c_str(), 0644);
    std::string pid = std::to_string(d.pid);
    for (const char *file : {"netpassword", "netconfig.json"})
        for (int n = 0; n < 16; n++)
            ASSERT_EQ(symlink(victim.c_str(), (cfg + "/" + file + ".tmp." + pid + "." + std::to_string(n)).c_str()), 0);
    std::string c = "Cookie: " + lab_first_visit(STORED) + "\r\n";
    for (const char *form : {"", "dhcp_server=on", "", "dhcp_server=on"})
        EXPECT_TRUE(has(lab_exchange(lab_post("/network/save", form, c)).body, "Saved."));
    Reply r = lab_exchange(lab_post("/network/password", change_form(STORED, "stored-pw-2"), c));
    EXPECT_TRUE(lab_password_changed(r)) << r.body;
    EXPECT_EQ(read_file(victim), "someone else's\n");
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    for (const char *file : {"netpassword", "netconfig.json"}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(lstat((cfg + "/" + file).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Only the planted links are left beside it.
        EXPECT_EQ(count_prefix(cfg, (std::string(file) + ".tmp").c_str()), 16);
    }
    EXPECT_EQ(read_file(cfg + "/netconfig.json"), FILE_ON);
    EXPECT_NE(lab_login("stored-pw-2"), "");

    // How each file of the folder was created, as the seam saw it.
    lab_drain(&d);
    std::vector<std::string> names;
    const std::string mark = "fault: create ";
    for (size_t at = 0; (at = d.log.find(mark, at)) != std::string::npos; at++) {
        size_t end = d.log.find('\n', at);
        std::string line = d.log.substr(at + mark.size(), end - at - mark.size());
        size_t sp = line.find(' ');
        int flags = (int)strtol(line.substr(0, sp).c_str(), nullptr, 16);
        std::string path = line.substr(sp + 1);
        SCOPED_TRACE(path);
        ASSERT_EQ(path.compare(0, cfg.size() + 1, cfg + "/"), 0) << "created outside the folder";
        std::string name = path.substr(cfg.size() + 1);
        int tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
        EXPECT_TRUE(tmpfile || ((flags & O_EXCL) && (flags & O_NOFOLLOW))) << "flags " << std::hex << flags;
        EXPECT_FALSE(flags & O_TRUNC);
        if (tmpfile)
            continue;
        EXPECT_NE(name, "netpassword");
        EXPECT_NE(name, "netconfig.json");
        EXPECT_FALSE(has(name, pid)) << "the pid can be guessed";
        names.push_back(name);
    }
    // The first password, four saves and a change: six files made, no two
    // names alike in more than their common stem.
    EXPECT_GE(names.size(), 6u);
    for (size_t i = 0; i < names.size(); i++)
        for (size_t j = i + 1; j < names.size(); j++) {
            const std::string &a = names[i], &b = names[j];
            size_t same = 0;
            while (same < a.size() && same < b.size() && a[same] == b[same])
                same++;
            size_t differ = 0;
            for (size_t k = same; k < a.size() && k < b.size(); k++)
                differ += a[k] != b[k];
            // Random halves of sixteen hex digits differ in about fifteen
            // places; a counter in one or two.
            EXPECT_GE(differ, 8u) << a << " and " << b;
        }
}
