// Password hashing: SHA-256, HMAC-SHA-256 and PBKDF2 against published
// vectors, and the stored password record.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "pwhash.h"
#include "testutil.h"

namespace {

// Writes two lower-case digits per byte, high half first, so 0x5a gives "5a" and n bytes give 2n
// characters.
std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Takes int values so that octets above 0x7f need no cast at the call; zero bytes are kept, since
// the string carries its own length.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += (char)b;
    return s;
}

// The same data fed to sha256_update in pieces whose sizes cycle through
// splits, so pieces end before, at and across the 64-byte block edges.
std::string sha256_split(const std::string &data, const std::vector<size_t> &splits)
{
    Sha256 s;
    uint8_t out[SHA256_LEN];
    sha256_init(&s);
    size_t at = 0;
    // Runs until all data is fed, so empty data means no update call at all. With 119 bytes and
    // splits 55, 1, 8 the pieces are 55, 1, 8 and 55, ending at 55, 56, 64 and 119. A size of 0
    // makes an empty update and moves on, so a list needs at least one non-zero size.
    for (size_t k = 0; at < data.size(); k++) {
        size_t n = splits[k % splits.size()];
        // Cuts the last piece to what is left, which keeps the read inside data.
        if (n > data.size() - at)
            n = data.size() - at;
        sha256_update(&s, data.data() + at, n);
        at += n;
    }
    sha256_final(&s, out);
    return hex(out, sizeof out);
}

const std::string SALT_HEX = "000102030405060708090a0b0c0d0e0f";
const std::string HASH_HEX = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
// Built from the two strings above, which must stay ahead of it: globals in one file are
// initialised in the order they are written. The result is 116 characters: 13 for the scheme, 4
// for the count, 32 and 64 hex digits, and three separators.
const std::string GOOD = "pbkdf2-sha256$1000$" + SALT_HEX + "$" + HASH_HEX;

} // namespace

/* ---- SHA-256 ---- */

TEST(Sha256, PublishedVectorsWholeAndInPieces)
{
    struct Row {
        const char *name;
        std::string data;
        const char *digest;
    };
    // Padding takes one byte plus 8 for the length. The 56-byte message therefore needs 65 bytes
    // and spills into a second block, while 119 is 64 + 55 and just fills its second block.
    const Row rows[] = {
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits: the length needs a block of its own",
         "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"one million 'a'", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // Lengths at the padding's edges, with digests from an independent
        // implementation: 55 bytes leave just room for 0x80 and the length,
        // 63 and 64 push both into a block of their own.
        {"55 'a'", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"63 'a'", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {"64 'a'", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"119 'a'", std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    };
    // The last list walks the edges in one pass: 13 + 51 completes a block, 64 passes a whole one,
    // 129 covers two blocks and a byte, 0 is an empty update and 2 goes on from a part-filled
    // buffer.
    const std::vector<std::vector<size_t>> splits = {
        {1}, {3, 5, 7}, {55, 1, 8}, {63}, {64}, {65}, {13, 51, 64, 129, 0, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t out[SHA256_LEN];
        sha256(row.data.data(), row.data.size(), out);
        EXPECT_EQ(hex(out, sizeof out), row.digest);
        for (const std::vector<size_t> &s : splits)
            EXPECT_EQ(sha256_split(row.data, s), row.digest) << "first piece " << s[0];
    }
}

/* ---- HMAC-SHA-256 ---- */

TEST(HmacSha256, PublishedVectors)
{
    struct Row {
        const char *name;
        std::string key;
        std::string msg;
        const char *mac;
    };
    const Row rows[] = {
        {"case 1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2: key shorter than the output", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4",
         bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
                0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19}),
         std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 6: key longer than a block", std::string(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7: key and message longer than a block", std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t out[SHA256_LEN];
        // Key and message go in with explicit lengths, so nothing depends on a terminator.
        hmac_sha256(row.key.data(), row.key.size(), row.msg.data(), row.msg.size(), out);
        EXPECT_EQ(hex(out, sizeof out), row.mac);
    }
}

/* ---- PBKDF2-HMAC-SHA-256 ---- */

TEST(Pbkdf2Sha256, PublishedVectors)
{
    struct Row {
        const char *name;
        std::string pass;
        std::string salt;
        uint32_t iterations;
        const char *key;                           // dkLen is its length in bytes
    };
    // The row with NUL bytes passes 9 and 5 as lengths, since a std::string built from the bare
    // literal would stop at the first NUL and test "pass" with "sa" instead.
    const Row rows[] = {
        {"passwd, one iteration, two blocks", "passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password NaCl, 80000 iterations, two blocks", "Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        {"password, one iteration", "password", "salt", 1,
         "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {"password, two iterations", "password", "salt", 2,
         "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {"password, 4096 iterations", "password", "salt", 4096,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {"long password and salt, 40 bytes: a part block", "passwordPASSWORDpassword",
         "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {"NUL bytes inside, 16 bytes", std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
         "89b69d0516f829893c696226650a8687"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Two hex digits make a byte, so an 80-digit key asks for 40 bytes.
        size_t dklen = strlen(row.key) / 2;
        // One byte more than requested, preset to 0xee; it must still hold that value afterwards,
        // or the function wrote past dklen.
        std::vector<uint8_t> out(dklen + 1, 0xee);
        ASSERT_EQ(pbkdf2_sha256(row.pass.data(), row.pass.size(), row.salt.data(), row.salt.size(),
                                row.iterations, out.data(), dklen),
                  0);
        EXPECT_EQ(hex(out.data(), dklen), row.key);
        EXPECT_EQ(out[dklen], 0xee) << "wrote past dklen";
    }
}

// A count of 0 must be refused before anything is written: 32 untouched bytes of 0xee print as 64
// times 'e'.
TEST(Pbkdf2Sha256, ZeroIterationsRefusedOutputUntouched)
{
    uint8_t out[SHA256_LEN];
    memset(out, 0xee, sizeof out);
    EXPECT_EQ(pbkdf2_sha256("p", 1, "s", 1, 0, out, sizeof out), -1);
    EXPECT_EQ(hex(out, sizeof out), std::string(64, 'e'));
}

/* ---- the stored record ---- */

TEST(PwRecord, MadeRecordChecksOnlyItsPassword)
{
    char rec[PW_RECORD_MAX];
    char again[PW_RECORD_MAX];
    ASSERT_EQ(pw_make("Sm0ke & mirrors", rec, sizeof rec), 0);
    ASSERT_EQ(pw_make("Sm0ke & mirrors", again, sizeof again), 0);
    EXPECT_NE(std::string(rec), std::string(again)) << "each record has its own salt";

    PwRecord r;
    ASSERT_EQ(pw_parse(rec, &r), 0);
    EXPECT_EQ(r.iterations, (uint32_t)PW_ITERATIONS);
    std::string prefix = "pbkdf2-sha256$" + std::to_string(PW_ITERATIONS) + "$";
    EXPECT_EQ(std::string(rec).compare(0, prefix.size(), prefix), 0) << rec;
    // After the prefix come 32 hex digits of salt, a separator and 64 digits of hash.
    EXPECT_EQ(strlen(rec), prefix.size() + 32 + 1 + 64);
    // strlen leaves out the terminator, so this size is one byte too small; the same password and
    // count would give a record of equal length.
    EXPECT_EQ(pw_make("Sm0ke & mirrors", again, strlen(rec)), -1) << "no room for the NUL";

    struct Row {
        const char *name;
        const char *password;
        std::string record;
        int match;
    };
    // The mismatches are near misses, so a check that ignored case or trailing blanks would fail
    // here. A single newline at the end of the record is accepted.
    const Row rows[] = {
        {"right password", "Sm0ke & mirrors", rec, 1},
        {"right password, record with its newline", "Sm0ke & mirrors", std::string(rec) + "\n", 1},
        {"one letter's case", "sm0ke & mirrors", rec, 0},
        {"trailing space", "Sm0ke & mirrors ", rec, 0},
        {"empty", "", rec, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pw_check(row.password, row.record.c_str()), row.match);
    }
}

// Builds a record by hand with its own count and salt, then changes one part at a time. pw_check
// has to derive the hash from what the record says and compare it over its full length.
TEST(PwRecord, CheckUsesTheRecordsCountAndSalt)
{
    PwRecord r;
    r.iterations = 1000;
    for (int i = 0; i < PW_SALT_LEN; i++)
        r.salt[i] = (uint8_t)(0xa0 + i);
    // The length 7 leaves out the terminator of "hunter2"; counting it would give another hash.
    ASSERT_EQ(pbkdf2_sha256("hunter2", 7, r.salt, sizeof r.salt, r.iterations, r.hash, sizeof r.hash), 0);
    char good[PW_RECORD_MAX];
    ASSERT_EQ(pw_format(&r, good, sizeof good), 0);
    // The unchanged record must match first, otherwise a checker that refused everything would
    // pass all the rows below.
    EXPECT_EQ(pw_check("hunter2", good), 1);

    struct Row {
        const char *name;
        void (*change)(PwRecord *r);
    };
    // A count of 1001 or one flipped salt bit leads to a different derived hash. The two hash rows
    // touch the first and last byte, so a comparison that skipped either end would be noticed.
    const Row rows[] = {
        {"one iteration more", [](PwRecord *x) { x->iterations++; }},
        {"a salt bit", [](PwRecord *x) { x->salt[7] ^= 1; }},
        {"the last hash bit", [](PwRecord *x) { x->hash[PW_HASH_LEN - 1] ^= 0x80; }},
        {"the first hash byte", [](PwRecord *x) { x->hash[0] ^= 0xff; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Works on a copy, so each row differs from the good record in just one field.
        PwRecord changed = r;
        row.change(&changed);
        char rec[PW_RECORD_MAX];
        ASSERT_EQ(pw_format(&changed, rec, sizeof rec), 0);
        EXPECT_EQ(pw_check("hunter2", rec), 0);
    }
}

// Checks parsing and formatting as inverses: the text gives the expected fields, and those fields
// give the same text back.
TEST(PwRecord, ParseTakesFieldsAndFormatGivesTheTextBack)
{
    PwRecord r;
    ASSERT_EQ(pw_parse(guarded_copy(GOOD), &r), 0);
    EXPECT_EQ(r.iterations, 1000u);
    EXPECT_EQ(hex(r.salt, sizeof r.salt), SALT_HEX);
    EXPECT_EQ(hex(r.hash, sizeof r.hash), HASH_HEX);

    char out[PW_RECORD_MAX];
    ASSERT_EQ(pw_format(&r, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), GOOD);
    // The text and its NUL fit exactly, one byte less does not.
    EXPECT_EQ(pw_format(&r, out, GOOD.size() + 1), 0);
    EXPECT_EQ(pw_format(&r, out, GOOD.size()), -1);
    // The count is spoiled last, after the checks that need a valid record. Both ends are refused
    // when writing as well, so pw_format cannot produce a record whose count pw_parse would turn
    // down.
    r.iterations = 0;
    EXPECT_EQ(pw_format(&r, out, sizeof out), -1);
    r.iterations = PW_MAX_ITERATIONS + 1;
    EXPECT_EQ(pw_format(&r, out, sizeof out), -1);
}

TEST(PwRecord, MalformedRecordsRefused)
{
    // Holds the separators on both sides, so head, "1000", this and the hash together make up
    // GOOD. The "empty count" row leaves the number out, which puts two separators side by side.
    const std::string salt = "$" + SALT_HEX + "$";
    const std::string head = "pbkdf2-sha256$";
    struct Row {
        const char *name;
        std::string record;
        int rc;                                    // pw_parse
    };
    // The count must be plain decimal from 1 to 10000000 without sign, space or leading zero.
    // 4294967297 is 2^32 + 1, which would turn into the acceptable count 1 if it were cut to 32
    // bits before the range check. At the end just one newline is allowed, and hex digits must be
    // lower case.
    const Row rows[] = {
        {"well formed", GOOD, 0},
        {"well formed with its newline", GOOD + "\n", 0},
        {"smallest count", head + "1" + salt + HASH_HEX, 0},
        {"largest count", head + "10000000" + salt + HASH_HEX, 0},
        {"empty", "", -1},
        {"newline only", "\n", -1},
        {"two newlines", GOOD + "\n\n", -1},
        {"CR LF", GOOD + "\r\n", -1},
        {"truncated in the scheme", "pbkdf2-sha", -1},
        {"scheme only", "pbkdf2-sha256", -1},
        {"scheme and separator", head, -1},
        {"no salt", head + "1000$", -1},
        {"salt one digit short", head + "1000$" + SALT_HEX.substr(1) + "$" + HASH_HEX, -1},
        {"odd salt digit count", head + "1000$" + SALT_HEX + "0$" + HASH_HEX, -1},
        {"no hash", head + "1000" + salt, -1},
        {"hash one digit short", head + "1000" + salt + HASH_HEX.substr(1), -1},
        {"hash one digit long", GOOD + "0", -1},
        {"upper-case hex", head + "1000" + salt + "00112233445566778899AABBCCDDEEFF" + HASH_HEX.substr(32), -1},
        {"g in the salt", head + "1000$g" + SALT_HEX.substr(1) + "$" + HASH_HEX, -1},
        {"space in the hash", head + "1000" + salt + " " + HASH_HEX.substr(1), -1},
        {"zero count", head + "0" + salt + HASH_HEX, -1},
        {"leading zero", head + "01000" + salt + HASH_HEX, -1},
        {"count above the bound", head + "10000001" + salt + HASH_HEX, -1},
        {"nine-digit count", head + "100000000" + salt + HASH_HEX, -1},
        {"count that wraps 32 bits to 1", head + "4294967297" + salt + HASH_HEX, -1},
        {"negative count", head + "-1" + salt + HASH_HEX, -1},
        {"plus sign", head + "+1000" + salt + HASH_HEX, -1},
        {"space before the count", head + " 1000" + salt + HASH_HEX, -1},
        {"empty count", head + salt + HASH_HEX, -1},
        {"count with an exponent", head + "1e3" + salt + HASH_HEX, -1},
        {"other hash function", "pbkdf2-sha512$1000" + salt + HASH_HEX, -1},
        {"upper-case scheme", "PBKDF2-SHA256$1000" + salt + HASH_HEX, -1},
        {"longer scheme name", "pbkdf2-sha256x$1000" + salt + HASH_HEX, -1},
        {"leading space", " " + GOOD, -1},
        {"colons for separators", "pbkdf2-sha256:1000:" + SALT_HEX + ":" + HASH_HEX, -1},
        {"extra empty field", GOOD + "$", -1},
        {"extra field", GOOD + "$00", -1},
        {"text after the newline", GOOD + "\nx", -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PwRecord r;
        // Fills the record with a known pattern, so the four bytes of iterations read 0x5a5a5a5a
        // for as long as a refused parse leaves them alone.
        memset(&r, 0x5a, sizeof r);
        EXPECT_EQ(pw_parse(guarded_copy(row.record), &r), row.rc);
        if (row.rc != 0) {
            EXPECT_EQ(r.iterations, 0x5a5a5a5au) << "out changed on refusal";
            // The same text goes through pw_check, which must report no match for a record it
            // cannot parse.
            EXPECT_EQ(pw_check("password", guarded_copy(row.record)), 0);
        }
    }
}

// Cuts GOOD at each length from 0 to 115, so the text ends once inside every field and at every
// separator. The guarded copy makes a parser that reads on past the end fault instead of finding
// stray bytes.
TEST(PwRecord, EveryShorterPrefixRefused)
{
    for (size_t n = 0; n < GOOD.size(); n++) {
        SCOPED_TRACE(n);
        PwRecord r;
        EXPECT_EQ(pw_parse(guarded_copy(GOOD.substr(0, n)), &r), -1);
    }
}
