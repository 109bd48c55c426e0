// Settings: configuration paths, reading the DHCP flag, durable saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "testutil.h"
#include "text.h"
#include "util.h"

namespace {

// The exact bytes a save must produce, with no newline after the closing brace. Tests compare
// whole files against these two texts, so a change of layout in the writer must be made here as
// well.
const std::string TRUE_TEXT = "{\n  \"dhcp_server_enabled\": true\n}";
const std::string FALSE_TEXT = "{\n  \"dhcp_server_enabled\": false\n}";

// Points the process-wide CONFIG_PATH at a test's own folder without going through
// config_paths_init. The value outlives the test, so each test sets the path before it saves or
// reads.
void use_dir(const std::string &dir)
{
    snprintf(CONFIG_PATH, sizeof CONFIG_PATH, "%s/netconfig.json", dir.c_str());
}

// Names come in readdir order, which is unspecified, so callers expecting more than one entry sort
// them first. A folder that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

TEST(ConfigRead, FileTexts)
{
    std::string dir = test_tmpdir();
    use_dir(dir);
    // The quoted key is 21 bytes long, so pad plus key fills exactly 4095 bytes and the colon
    // falls just outside. The row that must still read true pads with 4095 - 26, because key,
    // colon and "true" take 21 + 1 + 4 bytes.
    const std::string pad(4095 - 21, ' ');
    struct Row {
        const char *name;
        // Only null or not null matters here. The "empty file" row has a non-null value with empty
        // text, so a file of no bytes is tested apart from a missing one.
        const char *file; // null: no settings file
        std::string text;
        int enabled;
    };
    // Together the rows fix the reading rule: find the first quoted key, go to the next colon
    // after it, skip white space, then compare four bytes with "true". Whatever fails a step reads
    // as 0, so "truest" is 1 and "tru" is 0.
    const Row rows[] = {
        {"no file (a fresh unit)", nullptr, "", 0},
        {"as written, true", "w", TRUE_TEXT, 1},
        {"as written, false", "w", FALSE_TEXT, 0},
        {"no blanks", "w", "{\"dhcp_server_enabled\":true}", 1},
        {"blank before colon, LF and tab after", "w", "{\"dhcp_server_enabled\" :\n\ttrue}", 1},
        {"every white-space byte skipped", "w", "\"dhcp_server_enabled\":\r\v\f \t\ntrue", 1},
        {"colon anywhere later", "w", "\"dhcp_server_enabled\" junk, more: true", 1},
        {"only four bytes looked at", "w", "\"dhcp_server_enabled\": truest", 1},
        {"first occurrence counts", "w", "\"dhcp_server_enabled\": false, \"dhcp_server_enabled\": true", 0},
        {"value in quotes", "w", "{\"dhcp_server_enabled\": \"true\"}", 0},
        {"capitals", "w", "{\"dhcp_server_enabled\": TRUE}", 0},
        {"one", "w", "{\"dhcp_server_enabled\": 1}", 0},
        {"cut short", "w", "{\"dhcp_server_enabled\": tru", 0},
        {"no colon after the key", "w", "{\"dhcp_server_enabled\" true}", 0},
        {"colon only before the key", "w", "{: \"dhcp_server_enabled\" true}", 0},
        {"key without quotes", "w", "{dhcp_server_enabled: true}", 0},
        {"key in another case", "w", "{\"DHCP_server_enabled\": true}", 0},
        {"empty file", "w", "", 0},
        {"key ends at byte 4095", "w", pad + "\"dhcp_server_enabled\":true", 0},
        {"key and value within 4095 bytes", "w", std::string(4095 - 26, ' ') + "\"dhcp_server_enabled\":true", 1},
        {"key after the first 4095 bytes", "w", std::string(5000, ' ') + TRUE_TEXT, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the previous row's file, so that a row without a file really finds none.
        unlink(CONFIG_PATH);
        if (row.file)
            write_file(CONFIG_PATH, row.text);
        EXPECT_EQ(config_dhcp_enabled(), row.enabled);
    }
}

TEST(ConfigSave, ByteExactAndReadBack)
{
    std::string dir = test_tmpdir();
    use_dir(dir);
    // An older, longer file with other keys is replaced whole.
    write_file(CONFIG_PATH, "{\n  \"dhcp_server_enabled\": false,\n  \"other\": 1\n}\n");

    ASSERT_EQ(config_save_dhcp(1), 0);
    EXPECT_EQ(read_file(CONFIG_PATH), TRUE_TEXT);
    EXPECT_EQ(TRUE_TEXT.size(), 33u);
    EXPECT_EQ(config_dhcp_enabled(), 1);

    // The two texts differ in length on purpose: going from 34 bytes back to 33 further down would
    // leave a stray "}" at the end if the old file were overwritten in place without being cut.
    ASSERT_EQ(config_save_dhcp(0), 0);
    EXPECT_EQ(read_file(CONFIG_PATH), FALSE_TEXT);
    EXPECT_EQ(FALSE_TEXT.size(), 34u);
    EXPECT_EQ(config_dhcp_enabled(), 0);

    ASSERT_EQ(config_save_dhcp(42), 0); // any non-zero value means true
    EXPECT_EQ(read_file(CONFIG_PATH), TRUE_TEXT);

    // No temporary file is left behind.
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"netconfig.json"});
    struct stat st;
    ASSERT_EQ(stat(CONFIG_PATH, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Each row makes the save fail for a different reason, then checks that the bystander file is
// unchanged and that reading the unusable path gives 0.
TEST(ConfigSave, FailuresKeepTheOldFile)
{
    std::string dir = test_tmpdir();
    struct Row {
        const char *name;
        std::string config_path;
        std::string keep_path; // a file that must come out unchanged
    };
    write_file(dir + "/afile", "not a folder");
    mkdir((dir + "/target").c_str(), 0755);
    // Gives the folder some content, so the test can tell that a save aimed at the folder itself
    // did not replace or empty it.
    write_file(dir + "/target/inside", "x");
    const Row rows[] = {
        {"folder missing", dir + "/missing/netconfig.json", ""},
        {"folder is a file", dir + "/afile/netconfig.json", dir + "/afile"},
        {"settings path is a folder", dir + "/target", dir + "/target/inside"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        snprintf(CONFIG_PATH, sizeof CONFIG_PATH, "%s", row.config_path.c_str());
        std::string before = row.keep_path.empty() ? "" : read_file(row.keep_path);
        EXPECT_EQ(config_save_dhcp(1), -1);
        if (!row.keep_path.empty()) {
            EXPECT_EQ(read_file(row.keep_path), before);
        }
        EXPECT_EQ(config_dhcp_enabled(), 0);
    }
    // A save does not create its parent folder; that is done by config_paths_init.
    EXPECT_FALSE(is_dir(dir + "/missing"));
    std::vector<std::string> left = list_dir(dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"afile", "target"})); // no temporary file
}

TEST(ConfigSave, ReadOnlyFolderKeepsTheOldFile)
{
    SKIP_UNLESS_ROOT();
    // Root may write anywhere, so the folder is made read-only by a
    // read-only bind mount, which binds root too.
    std::string dir = test_tmpdir();
    use_dir(dir);
    write_file(CONFIG_PATH, TRUE_TEXT);
    std::string got = in_private_ns({}, 0, [&] {
        // Two mounts are needed: Linux ignores MS_RDONLY on the first bind, and the remount works
        // only on something that is already a mount point.
        if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return std::string("!mount: ") + strerror(errno);
        // "-1 1" means that the save of false was refused and the flag still reads true from the
        // file written before the mount.
        return std::to_string(config_save_dhcp(0)) + " " + std::to_string(config_dhcp_enabled());
    });
    EXPECT_EQ(got, "-1 1");
    EXPECT_EQ(read_file(CONFIG_PATH), TRUE_TEXT);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"netconfig.json"});
}

TEST(ConfigSave, FullDiskKeepsTheOldFile)
{
    SKIP_UNLESS_ROOT();
    // A write that fails part-way (here: no space left) must not replace
    // the settings file or leave a temporary one behind.
    std::string got = in_private_ns({}, 0, [] {
        std::string dir = test_tmpdir();
        // So small a file system fills after a few writes. With 4 KiB pages it holds two: one for
        // the settings file and one for the filler.
        if (mount("t", dir.c_str(), "tmpfs", 0, "size=8k") != 0)
            return std::string("!mount: ") + strerror(errno);
        use_dir(dir);
        // Must be written before the filler, while there is still room for it.
        write_file(CONFIG_PATH, FALSE_TEXT);
        int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        char block[512];
        memset(block, 'f', sizeof block);
        // Large blocks take most of the space quickly; the single bytes after them use up whatever
        // is too small for a whole block.
        while (write(fd, block, sizeof block) > 0) {
        }
        while (write(fd, block, 1) > 0) {
        }
        close(fd);
        int rc = config_save_dhcp(1);
        std::vector<std::string> names = list_dir(dir);
        std::sort(names.begin(), names.end());
        std::string s = std::to_string(rc) + " [" + read_file(CONFIG_PATH) + "]";
        for (const std::string &n : names)
            s += " " + n;
        return s;
    });
    EXPECT_EQ(got, "-1 [" + FALSE_TEXT + "] filler netconfig.json");
}

TEST(ConfigSave, ConcurrentSavesNeverMixOrLoseTheFile)
{
    std::string dir = test_tmpdir();
    use_dir(dir);
    // The reader counts any text but the two valid ones as bad, so a complete file has to exist
    // before it starts.
    ASSERT_EQ(config_save_dhcp(0), 0);
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    const int rounds = 150;
    // The two savers start on opposite values: in round 0 one writes false and the other true, and
    // they swap each round. Texts of 33 and 34 bytes make a mixture of both visible.
    auto saver = [&](int first) {
        for (int i = 0; i < rounds; i++)
            if (config_save_dhcp((i + first) % 2) != 0)
                failures++;
    };
    // Needs no lock: only the reader thread touches it until that thread is joined. Keeping at
    // most five samples bounds it if many reads go wrong.
    std::vector<std::string> bad;
    std::thread reader([&] {
        while (!done) {
            std::string s = read_file(CONFIG_PATH);
            if (s != TRUE_TEXT && s != FALSE_TEXT && bad.size() < 5)
                bad.push_back(s);
        }
    });
    std::thread a(saver, 0);
    std::thread b(saver, 1);
    a.join();
    b.join();
    // Set only after both savers have finished, so the reader watches the whole run; without it
    // the reader's loop, and so its join, would never end.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(bad.empty()) << "seen: [" << (bad.empty() ? "" : bad[0]) << "]";
    std::string last = read_file(CONFIG_PATH);
    // Which saver finishes last is left to the scheduler, so either value is right as long as the
    // file is whole.
    EXPECT_TRUE(last == TRUE_TEXT || last == FALSE_TEXT) << last;
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"netconfig.json"});
}

TEST(ConfigPaths, FolderChainIsCreated)
{
    std::string base = test_tmpdir();
    std::string dir = base + "/x/a/b/c";
    setenv("BRINDLET_CONFIG_DIR", dir.c_str(), 1);
    // Fixes the mask, since the 0755 expected of the parent folders depends on it: a stricter one
    // such as 077 would strip the group and other bits. The old mask is put back right after the
    // call.
    mode_t old = umask(022);
    config_paths_init();
    umask(old);
    EXPECT_EQ(std::string(CONFIG_PATH), dir + "/netconfig.json");
    EXPECT_EQ(std::string(LEASE_PATH), dir + "/dnsmasq.leases");
    // The folder itself holds the password's record: the daemon's alone.
    for (const char *sub : {"/x", "/x/a", "/x/a/b", "/x/a/b/c"}) {
        SCOPED_TRACE(sub);
        struct stat st;
        ASSERT_EQ(stat((base + sub).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, strcmp(sub, "/x/a/b/c") == 0 ? 0700u : 0755u);
    }
    // A second start finds everything in place.
    config_paths_init();
    EXPECT_EQ(std::string(CONFIG_PATH), dir + "/netconfig.json");
    EXPECT_EQ(config_save_dhcp(1), 0);
    EXPECT_EQ(config_dhcp_enabled(), 1);

    // A folder that cannot be made: nothing reported, reads find nothing.
    write_file(base + "/plain", "x");
    // The parent is a regular file, so creating a folder below it fails even for root.
    setenv("BRINDLET_CONFIG_DIR", (base + "/plain/sub").c_str(), 1);
    config_paths_init();
    // The path still names the folder asked for; there is no fall back to the default one.
    EXPECT_EQ(std::string(CONFIG_PATH), base + "/plain/sub/netconfig.json");
    EXPECT_EQ(config_dhcp_enabled(), 0);
    EXPECT_EQ(config_save_dhcp(1), -1);
    // The environment is shared by the whole process and would carry over into later tests.
    unsetenv("BRINDLET_CONFIG_DIR");
}

TEST(ConfigPaths, EmptyOrUnsetMeansTheDefaultFolder)
{
    SKIP_UNLESS_ROOT();
    // The default folder lies under /home: a private, empty /home keeps
    // the machine's own untouched.
    std::string got = in_private_ns({}, 0, [] {
        if (mount("t", "/home", "tmpfs", 0, "size=64k") != 0)
            return std::string("!mount: ") + strerror(errno);
        std::string s;
        setenv("BRINDLET_CONFIG_DIR", "", 1);
        config_paths_init();
        // The trailing 1 shows that the default folder was created as well as named, since /home
        // was empty before.
        s += std::string(CONFIG_PATH) + " " + LEASE_PATH + " " +
             std::to_string(is_dir("/home/torizon/brindlet/config"));
        unsetenv("BRINDLET_CONFIG_DIR");
        // Clears the first result, so the second half passes only if config_paths_init fills in
        // the path again for an unset variable.
        CONFIG_PATH[0] = '\0';
        config_paths_init();
        s += std::string(" ") + CONFIG_PATH;
        return s;
    });
    EXPECT_EQ(got, "/home/torizon/brindlet/config/netconfig.json /home/torizon/brindlet/config/dnsmasq.leases 1 "
                   "/home/torizon/brindlet/config/netconfig.json");
}
