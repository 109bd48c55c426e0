// Identity plate decoding, the device I/O path through the fake_i2c
// stand-in, and the unit identity built from plate or fallbacks.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fake_plate.h"
#include "plate.h"
#include "testutil.h"
#include "text.h"
#include "util.h"

namespace {

// The initialisers give version, name length, six address octets and name. Address and name differ
// in all three copies, so a decoded record shows which copy it came from.
const PlateCopy COPY_1 = {1, 5, {0x00, 0x14, 0x2D, 0x0A, 0xBB, 0x0C}, "press"};
const PlateCopy COPY_2 = {1, 5, {0x02, 0x00, 0x00, 0x00, 0x11, 0x22}, "lathe"};
const PlateCopy COPY_3 = {1, 4, {0x02, 0x00, 0x00, 0x00, 0x33, 0x44}, "mill"};
// Starts of the three copies in the order the decoder must try them: 0xA0, 0xC0 and 0xE0. They lie
// 32 bytes apart, and the last leaves 32 bytes to the end of the image.
const int OFF[3] = {160, 192, 224};

typedef void (*Mutation)(unsigned char *img);

// Three valid, different copies; bytes ahead of them look like records
// too, so reading anything but the three offsets shows.
void three_copies(unsigned char *img)
{
    // The fill has to come first, since it would wipe the decoys and copies written below.
    memset(img, 0xFF, PLATE_BYTES);
    // Even offsets get 0x54 and odd ones 0x51, so every even offset below 160 starts with the two
    // magic bytes of a real copy.
    for (int i = 0; i < 160; i++)
        img[i] = (unsigned char)(i % 2 ? 0x51 : 0x54);
    plate_put(img, OFF[0], COPY_1, crc32z);
    plate_put(img, OFF[1], COPY_2, crc32z);
    plate_put(img, OFF[2], COPY_3, crc32z);
}

// Flips one bit of the stored CRC and leaves the contents alone. The index counts from 0, so "copy
// 1" in the row names is index 0; a second call on the same copy would undo the first.
void spoil_crc(unsigned char *img, int copy)
{
    img[OFF[copy] + PLATE_CRC_AT] ^= 0x01;
}

// A copy whose contents break a rule while its CRC still matches.
void set_resealed(unsigned char *img, int at, unsigned char v)
{
    img[OFF[0] + at] = v;
    // Sealing must follow the store. With the old CRC the copy would be refused for its checksum,
    // and the rule under test would never decide the outcome.
    plate_seal(img, OFF[0], crc32z);
}

// Sets the device variable, or removes it for null, and returns the former value. Unset and empty
// both come back as "", so callers that restore it turn an empty string into null.
std::string plate_env(const char *value)
{
    const char *v = getenv("BRINDLET_PLATE_DEV");
    // The text is copied before the variable changes, because setenv and unsetenv may invalidate
    // the pointer getenv returned.
    std::string old = v ? v : "";
    if (value)
        setenv("BRINDLET_PLATE_DEV", value, 1);
    else
        unsetenv("BRINDLET_PLATE_DEV");
    return old;
}

} // namespace

// The test images are sealed with crc32z itself, so a wrong CRC shared by the images and the
// decoder could go unnoticed. These fixed values tie it to the standard CRC-32.
TEST(Crc32z, CheckValueAnchorsTheImages)
{
    EXPECT_EQ(0xCBF43926u, crc32z("123456789", 9));
    EXPECT_EQ(0u, crc32z("", 0));
}

// Each row damages a fresh image and expects the first copy still valid. As the copies sit at
// known offsets, copy_offset alone tells which one was taken: with copy 1 broken, 192.
TEST(PlateDecode, PicksFirstValidCopy)
{
    struct Row {
        const char *name;
        Mutation mutate;
        int ok;
        int offset;
    };
    // The resealed rows pin the limits of single fields: name lengths 16 and 17 fall on either
    // side of the upper bound, 0 is below the lower one, and of versions 0, 1 and 2 just 1 is
    // accepted. Bytes 26 and 27 and the unused part of the name must be covered by the CRC too.
    const Row rows[] = {
        {"all three valid", [](unsigned char *) {}, 1, 160},
        {"copy 1 bad crc", [](unsigned char *i) { spoil_crc(i, 0); }, 1, 192},
        {"copies 1 and 2 bad crc", [](unsigned char *i) { spoil_crc(i, 0); spoil_crc(i, 1); }, 1, 224},
        {"no copy valid",
         [](unsigned char *i) { spoil_crc(i, 0); spoil_crc(i, 1); spoil_crc(i, 2); }, 0, 0},
        {"erased plate", [](unsigned char *i) { memset(i, 0xFF, PLATE_BYTES); }, 0, 0},
        {"name length 0", [](unsigned char *i) { set_resealed(i, 3, 0); }, 1, 192},
        {"name length 17", [](unsigned char *i) { set_resealed(i, 3, 17); }, 1, 192},
        {"name length 16", [](unsigned char *i) { set_resealed(i, 3, 16); }, 1, 160},
        {"version 2", [](unsigned char *i) { set_resealed(i, 2, 2); }, 1, 192},
        {"version 0", [](unsigned char *i) { set_resealed(i, 2, 0); }, 1, 192},
        {"magic swapped",
         [](unsigned char *i) { i[OFF[0]] = 0x51; set_resealed(i, 1, 0x54); }, 1, 192},
        {"magic second byte wrong", [](unsigned char *i) { set_resealed(i, 1, 0x00); }, 1, 192},
        {"crc stored big-endian",
         [](unsigned char *i) {
             // The checksum is right and only its byte order is turned round: 0x11223344 would be
             // stored as 11 22 33 44, with k = 0 taking the top byte through a shift of 24.
             uint32_t c = crc32z(i + OFF[0], PLATE_CRC_AT);
             for (int k = 0; k < 4; k++)
                 i[OFF[0] + PLATE_CRC_AT + k] = (unsigned char)(c >> (24 - 8 * k));
         },
         1, 192},
        {"byte 26 changed, old crc", [](unsigned char *i) { i[OFF[0] + 26] ^= 0x40; }, 1, 192},
        {"byte 27 changed, old crc", [](unsigned char *i) { i[OFF[0] + 27] ^= 0x40; }, 1, 192},
        {"name byte past length changed, old crc",
         [](unsigned char *i) { i[OFF[0] + 10 + COPY_1.name_len] = 'x'; }, 1, 192},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unsigned char img[PLATE_BYTES];
        // Rebuilt for every row, so that no mutation carries over into the next.
        three_copies(img);
        row.mutate(img);
        // The image ends at an unreadable page: a read past byte 255 faults.
        const unsigned char *guarded =
            (const unsigned char *)guarded_copy(std::string((const char *)img, PLATE_BYTES));
        PlateRecord out, before;
        // The pattern makes a write to the record visible: a failed decode must leave it as it
        // was, which the comparison with the saved record checks.
        memset(&out, 0x5A, sizeof out);
        before = out;
        ASSERT_EQ(row.ok, plate_decode(guarded, &out));
        if (row.ok)
            EXPECT_EQ(row.offset, out.copy_offset);
        else
            EXPECT_EQ(0, memcmp(&before, &out, sizeof out)) << "record touched on failure";
    }
}

// Only the second slot holds a record and the rest is 0xFF, so decoding has to pass over an erased
// first copy before it formats anything.
TEST(PlateDecode, FormatsFields)
{
    struct Row {
        const char *name;
        PlateCopy copy;
        const char *mac;
        const char *unit;
        const char *suffix;
    };
    // Octets print in lower case in the address but in upper case in the suffix, which is the last
    // two octets: AB CD gives "ab:cd" and "ABCD". A 16-byte name fills its field on the plate, so
    // the decoder must supply the terminator itself.
    const Row rows[] = {
        {"mac and short name", COPY_1, "00:14:2d:0a:bb:0c", "press", "BB0C"},
        {"16-byte name, high octets", {1, 16, {0xFF, 0xEE, 0xDD, 0xCC, 0xAB, 0xCD}, "ABCDEFGHIJKLMNOP"},
         "ff:ee:dd:cc:ab:cd", "ABCDEFGHIJKLMNOP", "ABCD"},
        {"NUL inside the name ends it", {1, 5, {0, 0, 0, 0, 0, 1}, "ab"}, "00:00:00:00:00:01", "ab",
         "0001"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unsigned char img[PLATE_BYTES];
        memset(img, 0xFF, sizeof img);
        plate_put(img, OFF[1], row.copy, crc32z);
        PlateRecord out;
        // Stale non-zero bytes make a missing terminator show up in the string comparisons.
        memset(&out, 0x5A, sizeof out);
        ASSERT_EQ(1, plate_decode(img, &out));
        EXPECT_STREQ(row.mac, out.mac);
        EXPECT_STREQ(row.unit, out.name);
        EXPECT_STREQ(row.suffix, out.suffix);
        EXPECT_EQ(192, out.copy_offset);
    }
}

// The reader's real system calls against the fake_i2c device.
class PlateDevice : public testing::Test {
protected:
    // The idle state. TearDown passes this to fake_i2c_stop even when no device was started,
    // because gtest also runs TearDown after a skipped SetUp.
    FakeI2c fake = {-1, "", "", ""};
    std::string saved_env;

    void SetUp() override
    {
#ifndef FAKE_I2C_BIN
        GTEST_SKIP() << "fake_i2c not built (no libfuse3)";
#endif
        // An empty value counts as not running under QEMU.
        const char *qemu = getenv("BRINDLET_UNDER_QEMU");
        if (qemu && *qemu)
            GTEST_SKIP() << "qemu-user does not pass the i2c-dev I2C_SLAVE_FORCE request on";
        SKIP_UNLESS_ROOT();
        // Comes after the skip checks, so a skipped run leaves the mounts alone, and before any
        // test starts a device.
        ASSERT_EQ(0, fake_i2c_private_mounts()) << "needs root for a private mount namespace";
        saved_env = plate_env(nullptr);
    }
    void TearDown() override
    {
        // After a failed assertion this call ends the device. Tests that stop it themselves reach
        // this as a second stop.
        fake_i2c_stop(&fake);
        plate_env(saved_env.empty() ? nullptr : saved_env.c_str());
    }
    // Copy 1 corrupt, copy 2 valid: a full, correctly ordered read is
    // needed to find copy 2.
    void mount_plate(const std::vector<std::string> &opts)
    {
        unsigned char img[PLATE_BYTES];
        three_copies(img);
        spoil_crc(img, 0);
        ASSERT_EQ(0, fake_i2c_start(&fake, img, opts));
    }
};

// Runs read_plate against one device per row. Success needs the full 256 bytes however the device
// splits them, and failure must be just as silent on stderr.
TEST_F(PlateDevice, ReadsThroughTheBus)
{
    struct Row {
        const char *name;
        std::vector<std::string> opts;
        int ok;
    };
    // With 200 bytes, copy 1 is complete but corrupt and only 8 bytes of copy 2 (192 to 199) have
    // arrived, so nothing may be decoded. Chunks of 7 do not divide 256, which leaves a final
    // piece of 4 bytes.
    const Row rows[] = {
        {"one read", {}, 1},
        {"pieces of 7 bytes", {"--chunk", "7"}, 1},
        {"byte by byte", {"--chunk", "1"}, 1},
        {"read ends after 200 bytes", {"--short", "200"}, 0},
        {"read ends right after 256 bytes", {"--short", "256"}, 1},
        {"address request refused", {"--refuse"}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        mount_plate(row.opts);
        setenv("BRINDLET_PLATE_DEV", fake.dev.c_str(), 1);
        PlateRecord out;
        memset(&out, 0, sizeof out);
        testing::internal::CaptureStderr();
        int ok = read_plate(&out);
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        EXPECT_EQ(row.ok, ok);
        if (ok && row.ok) {
            EXPECT_EQ(192, out.copy_offset);
            EXPECT_STREQ("02:00:00:00:11:22", out.mac);
            EXPECT_STREQ("lathe", out.name);
        }
        // All rows share one fake, so this device must be gone before mount_plate starts the next.
        fake_i2c_stop(&fake);
    }
}

TEST_F(PlateDevice, MissingDeviceGivesNothing)
{
    setenv("BRINDLET_PLATE_DEV", "/tmp/brindlet-no-such-dir/i2c-9", 1);
    PlateRecord out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, read_plate(&out));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// Unset or empty, the reader uses /dev/i2c-3. A child with a /dev of its
// own gets the stand-in at that path, leaving the machine's /dev alone.
TEST_F(PlateDevice, DefaultDevicePath)
{
    mount_plate({});
    // The cast gives both list elements the type const char *, without which the list's type could
    // not be deduced.
    for (const char *value : {"", (const char *)nullptr}) {
        SCOPED_TRACE(value ? "empty" : "unset");
        plate_env(value);
        pid_t pid = fork();
        if (pid == 0) {
            int rc = 10;
            PlateRecord out;
            // The order matters: the child leaves the shared mount namespace, then turns
            // propagation off for the whole tree, and only then covers /dev. Otherwise the tmpfs
            // could appear in the parent's namespace as well.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("devtest", "/dev", "tmpfs", 0, "mode=0755") != 0)
                _exit(rc);
            // A bind mount needs an existing target, and the new tmpfs is empty, so a plain file
            // is created first.
            FILE *f = fopen("/dev/i2c-3", "w");
            if (f)
                fclose(f);
            if (mount(fake.dev.c_str(), "/dev/i2c-3", nullptr, MS_BIND, nullptr) != 0)
                _exit(11);
            rc = read_plate(&out) && out.copy_offset == 192 ? 0 : 1;
            // _exit keeps the child from running the parent's exit handlers and from flushing
            // copies of its stdio buffers.
            _exit(rc);
        }
        ASSERT_GT(pid, 0);
        int ws = 0;
        ASSERT_EQ(pid, waitpid(pid, &ws, 0));
        ASSERT_TRUE(WIFEXITED(ws));
        EXPECT_EQ(0, WEXITSTATUS(ws)) << "1: plate not read; 10/11: set-up failed";
    }
}

namespace {

// Null leaves a variable unset, while "" sets it to an empty value; the rows use both.
struct EnvRow {
    const char *iface;
    const char *name;
    const char *mac;
};

void set_or_unset(const char *key, const char *value)
{
    if (value)
        setenv(key, value, 1);
    else
        unsetenv(key);
}

void identity_env(const EnvRow &e)
{
    set_or_unset("BRINDLET_IFACE", e.iface);
    set_or_unset("BRINDLET_UNIT_NAME", e.name);
    set_or_unset("BRINDLET_UNIT_MAC", e.mac);
}

// Fills the globals with '#' and no NUL, so neither a value left by an earlier row nor a missing
// terminator can pass.
void identity_clear(void)
{
    memset(IFACE, '#', sizeof IFACE);
    memset(UNIT_MAC, '#', sizeof UNIT_MAC);
    memset(UNIT_NAME, '#', sizeof UNIT_NAME);
    memset(IDENTITY_SOURCE, '#', sizeof IDENTITY_SOURCE);
}

// The three escaped bytes are an em dash in UTF-8. The space after them also ends the last hex
// escape, which would otherwise take in a following hex digit.
const char FALLBACK[] = "FALLBACK \xe2\x80\x94 no valid identity plate";

} // namespace

TEST(Identity, Fallbacks)
{
    struct utsname u;
    ASSERT_EQ(0, uname(&u));
    std::string host(u.nodename, strnlen(u.nodename, 63));
    std::string long_name(70, 'n');
    // A different first letter shows which end is kept: the first 63 characters start with 'N',
    // the last 63 would not.
    long_name[0] = 'N';
    struct Row {
        const char *name;
        const char *role;
        EnvRow env;
        const char *iface;
        std::string unit;
        const char *mac;
    };
    // The role is compared with case, so "Router" gets lbnet like other roles. An address override
    // is put in lower case but not checked for form, as "m" passes through unchanged. Without an
    // override, lo yields its all-zero address and an unknown interface yields "?".
    const Row rows[] = {
        {"overrides", "frontdoor", {nullptr, "Press-7", "AA:BB:CC:00:11:22"}, "lbnet", "Press-7",
         "aa:bb:cc:00:11:22"},
        {"empty interface, router", "router", {"", "x", "m"}, "eth0", "x", "m"},
        {"empty interface, other role", "Router", {"", "x", "m"}, "lbnet", "x", "m"},
        {"interface set", "router", {"eth9", "x", "m"}, "eth9", "x", "m"},
        {"70-char name cut to 63", "frontdoor", {nullptr, long_name.c_str(), "m"}, "lbnet",
         long_name.substr(0, 63), "m"},
        {"empty name and mac: host name, interface address", "frontdoor", {"lo", "", ""}, "lo", host,
         "00:00:00:00:00:00"},
        {"interface without address", "frontdoor", {"nosuch0", "x", nullptr}, "nosuch0", "x", "?"},
    };
    // A path that cannot be opened rules out the plate, so each row has to use the fallbacks.
    std::string saved = plate_env("/tmp/brindlet-no-such-dir/i2c-9");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        identity_env(row.env);
        identity_clear();
        identity_init(row.role);
        EXPECT_STREQ(row.iface, IFACE);
        EXPECT_EQ(row.unit, UNIT_NAME);
        EXPECT_STREQ(row.mac, UNIT_MAC);
        EXPECT_STREQ(FALLBACK, IDENTITY_SOURCE);
    }
    // Later tests share this process and must not inherit the last row's overrides.
    identity_env({nullptr, nullptr, nullptr});
    plate_env(saved.empty() ? nullptr : saved.c_str());
}

TEST_F(PlateDevice, IdentityFromPlate)
{
    struct Row {
        const char *name;
        int bad_copies;            // leading copies with a broken CRC
        const char *unit;
        const char *mac;
        const char *source;
    };
    // The unit name is the plate name followed by the suffix: "press" and BB0C give "pressBB0C".
    // The source text carries the copy's offset in hex, 160 being 0xA0.
    const Row rows[] = {
        {"copy 1", 0, "pressBB0C", "00:14:2d:0a:bb:0c", "identity plate (copy @0xA0)"},
        {"copy 2", 1, "lathe1122", "02:00:00:00:11:22", "identity plate (copy @0xC0)"},
        {"copy 3", 2, "mill3344", "02:00:00:00:33:44", "identity plate (copy @0xE0)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unsigned char img[PLATE_BYTES];
        three_copies(img);
        for (int i = 0; i < row.bad_copies; i++)
            spoil_crc(img, i);
        // Started directly because mount_plate spoils copy 1 every time, and the first row needs
        // it valid.
        ASSERT_EQ(0, fake_i2c_start(&fake, img, {}));
        setenv("BRINDLET_PLATE_DEV", fake.dev.c_str(), 1);
        // The plate wins over every name and MAC override.
        identity_env({nullptr, "Override", "AA:AA:AA:AA:AA:AA"});
        identity_clear();
        identity_init("frontdoor");
        EXPECT_STREQ("lbnet", IFACE);
        EXPECT_STREQ(row.unit, UNIT_NAME);
        EXPECT_STREQ(row.mac, UNIT_MAC);
        EXPECT_STREQ(row.source, IDENTITY_SOURCE);
        fake_i2c_stop(&fake);
    }
    identity_env({nullptr, nullptr, nullptr});
}

/* ---- CRC ---- */

TEST(Crc, CheckValues)
{
    struct Row {
        std::string in;
        uint32_t crc;
    };
    // Runs of zero and of 0xFF bytes are included because a wrong start value or final inversion
    // shows there; four zero bytes must not give 0. Empty input does give 0.
    const Row rows[] = {
        {"123456789", 0xCBF43926u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(4, '\0'), 0x2144DF1Cu},
        {std::string(32, '\xFF'), 0xFF6CAB0Bu},
        {"", 0u},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(crc32z(guarded_copy(row.in), row.in.size()), row.crc);
    }
}
