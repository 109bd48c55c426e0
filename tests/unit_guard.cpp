// Who may change settings: the client's address and the password in
// force, stored and changed.
#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "config.h"
#include "guard.h"
#include "pwhash.h"
#include "request.h"
#include "testutil.h"

TEST(GuardPeer, PeerAddressOfASocket)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char out[64];
    EXPECT_EQ(guard_peer(sv[0], out, sizeof out), -1);
    EXPECT_STREQ(out, "?");
    close(sv[0]);
    close(sv[1]);
}

/* ---- the stored password ---- */

namespace {

const char OLD_PW[] = "old-secret-1";
const char NEW_PW[] = "new-secret-2";

void use_password_dir(const std::string &dir)
{
    snprintf(PASSWORD_PATH, sizeof PASSWORD_PATH, "%s/netpassword", dir.c_str());
}

// Which of the factory, old and new passwords open the page, as "F O N" of 1/0.
std::string who_opens(void)
{
    return std::to_string(guard_password_ok("6093")) + " " + std::to_string(guard_password_ok(OLD_PW)) +
           " " + std::to_string(guard_password_ok(NEW_PW));
}

} // namespace

TEST(GuardPassword, StoredRecordTakesThePlaceOfTheFactoryValue)
{
    unsetenv("BRINDLET_NET_PASSWORD");
    std::string dir = test_tmpdir();
    use_password_dir(dir);
    EXPECT_EQ(who_opens(), "1 0 0");
    EXPECT_EQ(guard_factory_password(), 1);
    EXPECT_EQ(guard_password_by_service(), 0);
    umask(0);
    ASSERT_EQ(guard_password_set(OLD_PW), 0);
    umask(022);
    EXPECT_EQ(who_opens(), "0 1 0");
    EXPECT_EQ(guard_factory_password(), 0);
    struct stat st;
    ASSERT_EQ(stat(PASSWORD_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "even under umask 0";
    std::string rec = read_file(PASSWORD_PATH);
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.back(), '\n');
    EXPECT_EQ(pw_check(OLD_PW, rec.c_str()), 1);
    ASSERT_EQ(guard_password_set(NEW_PW), 0);
    EXPECT_EQ(who_opens(), "0 0 1");
    EXPECT_EQ(guard_password_ok(nullptr), 0);
    EXPECT_EQ(guard_password_ok(""), 0);

    // The service's variable wins over the record and cannot be replaced here.
    setenv("BRINDLET_NET_PASSWORD", OLD_PW, 1);
    EXPECT_EQ(who_opens(), "0 1 0");
    EXPECT_EQ(guard_password_by_service(), 1);
    EXPECT_EQ(guard_password_set("third-one-3"), -1);
    unsetenv("BRINDLET_NET_PASSWORD");
    EXPECT_EQ(who_opens(), "0 0 1");

    // A record that is there but not one refuses every password, the
    // factory value included; the service's variable still opens.
    std::string overlong(PW_RECORD_MAX + 10, 'a');
    struct {
        const char *name;
        const char *text;
    } damaged[] = {
        {"empty", ""},
        {"cut short", "pbkdf2-sha256$40000$00112233"},
        {"plain text", "new-secret-2\n"},
        {"longer than any record", overlong.c_str()},
    };
    for (auto &row : damaged) {
        SCOPED_TRACE(row.name);
        write_file(PASSWORD_PATH, row.text);
        EXPECT_EQ(who_opens(), "0 0 0");
        EXPECT_EQ(guard_factory_password(), 0);
        EXPECT_EQ(guard_password_unreadable(), 1);
        setenv("BRINDLET_NET_PASSWORD", OLD_PW, 1);
        EXPECT_EQ(who_opens(), "0 1 0");
        unsetenv("BRINDLET_NET_PASSWORD");
    }
    // A folder in its place cannot be read either; only no file at all
    // means the factory password.
    unlink(PASSWORD_PATH);
    ASSERT_EQ(mkdir(PASSWORD_PATH, 0700), 0);
    EXPECT_EQ(who_opens(), "0 0 0");
    rmdir(PASSWORD_PATH);
    EXPECT_EQ(who_opens(), "1 0 0");
    EXPECT_EQ(guard_password_unreadable(), 0);

    // A service variable holding the factory value sets no password: the
    // factory one stays in force until the page stores the unit's own,
    // which then wins over that variable.
    setenv("BRINDLET_NET_PASSWORD", "6093", 1);
    EXPECT_EQ(who_opens(), "1 0 0");
    EXPECT_EQ(guard_factory_password(), 1);
    EXPECT_EQ(guard_password_by_service(), 0);
    ASSERT_EQ(guard_password_set(NEW_PW), 0);
    EXPECT_EQ(who_opens(), "0 0 1");
    EXPECT_EQ(guard_factory_password(), 0);
    unsetenv("BRINDLET_NET_PASSWORD");
    EXPECT_EQ(guard_factory_value("6093"), 1);
    EXPECT_EQ(guard_factory_value("60930"), 0);
    EXPECT_EQ(guard_factory_value(nullptr), 0);
}

// A unit may lose power, or its disk fill, in the middle of a change: the
// password that was in force before stays in force, never none or a mix.
TEST(GuardPassword, ACutChangeLeavesTheOldPasswordWorking)
{
    SKIP_UNLESS_ROOT();
    unsetenv("BRINDLET_NET_PASSWORD");
    struct Row {
        const char *name;
        // Breaks the write in dir (inside a private mount namespace); "" or a reason it could not.
        std::function<std::string(const std::string &dir)> cut;
        int set_rc;       // what guard_password_set(NEW_PW) then returns; 1: not called
    };
    const Row rows[] = {
        {"power cut after the temporary file was half written",
         [](const std::string &dir) {
             write_file(dir + "/netpassword.tmp.4242.0", "pbkdf2-sha256$40000$0011");
             return std::string();
         },
         1},
        {"power cut before the rename, the new record whole beside the old",
         [](const std::string &dir) {
             char rec[PW_RECORD_MAX];
             if (pw_make(NEW_PW, rec, sizeof rec) != 0)
                 return std::string("!pw_make");
             write_file(dir + "/netpassword.tmp.4242.1", std::string(rec) + "\n");
             return std::string();
         },
         1},
        {"no space left for the new record",
         [](const std::string &dir) {
             int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
             char block[512];
             memset(block, 'f', sizeof block);
             while (write(fd, block, sizeof block) > 0) {
             }
             while (write(fd, block, 1) > 0) {
             }
             close(fd);
             return std::string();
         },
         -1},
        {"the rename fails (the record is busy as a mount point)",
         [](const std::string &dir) {
             std::string path = dir + "/netpassword";
             if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
                 return std::string("!mount: ") + strerror(errno);
             return std::string();
         },
         -1},
        {"the folder turned read-only",
         [](const std::string &dir) {
             if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                 return std::string("!mount: ") + strerror(errno);
             return std::string();
         },
         -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string got = in_private_ns({}, 0, [&] {
            std::string dir = test_tmpdir();
            if (mount("t", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
                return std::string("!mount: ") + strerror(errno);
            use_password_dir(dir);
            if (guard_password_set(OLD_PW) != 0)
                return std::string("!set old");
            std::string why = row.cut(dir);
            if (!why.empty())
                return why;
            std::string s;
            if (row.set_rc != 1)
                s = "rc " + std::to_string(guard_password_set(NEW_PW)) + ", ";
            s += who_opens();
            // A failed write takes its temporary file away again.
            int temps = count_prefix(dir, "netpassword.tmp.");
            return s + ", temps " + std::to_string(temps);
        });
        std::string want = row.set_rc == 1 ? "0 1 0, temps 1"
                                           : "rc -1, 0 1 0, temps 0";
        EXPECT_EQ(got, want);
    }
}

