// Text helpers: the string builder, ASCII helpers and the form codecs.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "testutil.h"
#include "text.h"

namespace {

std::string sb_text(const StrBuf &sb)
{
    // Built from the length and not from the terminator, so zero bytes inside the text are
    // compared too. A record that never allocated reads as empty.
    return sb.data ? std::string(sb.data, sb.len) : std::string();
}

} // namespace

/* ---- string builder ---- */

TEST(StrBuf, CapacityDoublesFrom256)
{
    struct Row {
        const char *name;
        bool fresh;                  // sb_init first, else a zeroed record
        std::vector<size_t> appends; // sizes appended one after another
        size_t cap;
    };
    // The block must hold the text and its terminator, and it doubles from 256 until it does. 255
    // bytes need 256 and fit; one more needs 257 and gives 512; 1023 fill 1024 exactly, so the
    // next byte gives 2048. The five small appends end at 501 bytes, which 512 holds.
    const Row rows[] = {
        {"255 bytes fit the first block", true, {255}, 256},
        {"the 256th byte doubles it", true, {255, 1}, 512},
        {"300 bytes at once", true, {300}, 512},
        {"1000 bytes at once", true, {1000}, 1024},
        {"exactly 1023 then 1", true, {1023, 1}, 2048},
        {"zeroed record gets 256", false, {10}, 256},
        {"zeroed record, large first append", false, {700}, 1024},
        {"many small appends", true, {100, 100, 100, 100, 100}, 512},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        StrBuf sb;
        // An all-zero record is a valid starting state: rows that are not fresh append to it
        // without sb_init, and the first append makes the block.
        memset(&sb, 0, sizeof sb);
        if (row.fresh)
            sb_init(&sb);
        std::string expect;
        char c = 'a';
        for (size_t n : row.appends) {
            // Each chunk has its own letter, so a chunk lost, repeated or misplaced while the
            // block grows shows in the comparison.
            std::string chunk(n, c++);
            sb_catn(&sb, chunk.data(), chunk.size());
            expect += chunk;
        }
        EXPECT_EQ(sb.cap, row.cap);
        EXPECT_EQ(sb_text(sb), expect);
        EXPECT_EQ(sb.data[sb.len], '\0');
        sb_free(&sb);
    }
}

TEST(StrBuf, FreeZeroesAndTheRecordIsReusable)
{
    StrBuf sb;
    sb_init(&sb);
    sb_cat(&sb, "hello");
    sb_free(&sb);
    EXPECT_EQ(sb.data, nullptr);
    EXPECT_EQ(sb.len, 0u);
    EXPECT_EQ(sb.cap, 0u);
    sb_free(&sb); // releasing nothing is harmless
    // No sb_init in between: sb_free leaves the same all-zero state that an append can start from.
    sb_cat(&sb, "0123456789");
    EXPECT_EQ(sb.cap, 256u);
    EXPECT_EQ(sb_text(sb), "0123456789");
    EXPECT_EQ(sb.data[10], '\0');
    sb_free(&sb);
}

TEST(StrBuf, RawBytesWithNulsAreKept)
{
    StrBuf sb;
    sb_init(&sb);
    const char raw[] = {'a', '\0', 'b', '\0', '\0', 'c'};
    sb_catn(&sb, raw, sizeof raw);
    // An append of no bytes must leave the length at 6.
    sb_catn(&sb, raw, 0);
    EXPECT_EQ(sb.len, sizeof raw);
    EXPECT_EQ(memcmp(sb.data, raw, sizeof raw), 0);
    EXPECT_EQ(sb.data[sb.len], '\0');
    sb_free(&sb);
}

TEST(StrBuf, FormattedAppend)
{
    StrBuf sb;
    sb_init(&sb);
    sb_cat(&sb, "x=");
    // %05.1f pads to five characters with the point counted, giving "003.1". The whole text is 2 +
    // 2 + 1 + 3 + 1 + 5 = 14 bytes, the length checked below.
    sb_catf(&sb, "%d/%s/%05.1f", 42, "abc", 3.14159);
    EXPECT_EQ(sb_text(sb), "x=42/abc/003.1");
    // An empty result appends nothing and keeps the terminator.
    sb_catf(&sb, "%s", "");
    EXPECT_EQ(sb.len, 14u);
    EXPECT_EQ(sb.data[sb.len], '\0');
    // A result larger than the block grows it, with no cut.
    std::string big(5000, 'q');
    // 14 bytes plus 5002 and the terminator need 5017, so the block doubles past 4096 to 8192.
    sb_catf(&sb, "[%s]", big.c_str());
    EXPECT_EQ(sb_text(sb), "x=42/abc/003.1[" + big + "]");
    EXPECT_EQ(sb.cap, 8192u);
    sb_free(&sb);

    // Formatted appends must cope with a zeroed record as well, not just the plain ones.
    StrBuf z;
    memset(&z, 0, sizeof z);
    sb_catf(&z, "%u", 7u);
    EXPECT_EQ(sb_text(z), "7");
    EXPECT_EQ(z.cap, 256u);
    sb_free(&z);
}

TEST(StrBuf, JsonString)
{
    struct Row {
        const char *name;
        const char *in;
        const char *out;
    };
    const Row rows[] = {
        {"plain", "unit7", "\"unit7\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"control bytes as \\u", "a\nb\tc\x01\x7f", "\"a\\u000ab\\u0009c\\u0001\\u007f\""},
        {"markup passes", "<b>&", "\"<b>&\""},
        {"UTF-8 of every length passes", "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\""},
        {"a stray continuation byte", "a\x80z", "\"a\\ufffdz\""},
        {"a cut sequence", "a\xE2\x80", "\"a\\ufffd\\ufffd\""},
        {"an overlong slash", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
        {"an encoded surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"empty", "", "\"\""},
        {"null", nullptr, "\"\""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        StrBuf sb;
        sb_init(&sb);
        sb_cat_json(&sb, row.in);
        EXPECT_EQ(sb_text(sb), row.out);
        sb_free(&sb);
    }
}

TEST(StrBuf, HtmlEscape)
{
    struct Row {
        const char *name;
        const char *in;
        const char *out;
    };
    // The ampersand is escaped without looking at what follows it, so the function must be applied
    // exactly once to a text: a second pass turns "&amp;" into "&amp;amp;".
    const Row rows[] = {
        {"the three escaped bytes", "a<b>&c", "a&lt;b&gt;&amp;c"},
        // Safe inside a single- or double-quoted attribute value too.
        {"quotes escaped", "\"it's\"", "&quot;it&#39;s&quot;"},
        {"ends a single-quoted value no more", "x' onmouseover='y", "x&#39; onmouseover=&#39;y"},
        {"already escaped text is escaped again", "&amp;", "&amp;amp;"},
        {"only specials", "<<&>>", "&lt;&lt;&amp;&gt;&gt;"},
        {"UTF-8 passes", "\xC3\xA9<", "\xC3\xA9&lt;"},
        {"empty", "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        StrBuf sb;
        sb_init(&sb);
        // The bracket shows that the escaped text is added after what is already there.
        sb_cat(&sb, "[");
        sb_cat_esc(&sb, row.in);
        EXPECT_EQ(sb_text(sb), std::string("[") + row.out);
        sb_free(&sb);
    }
    // An empty text on a zeroed record allocates nothing.
    StrBuf z;
    memset(&z, 0, sizeof z);
    sb_cat_esc(&z, "");
    EXPECT_EQ(z.data, nullptr);
    EXPECT_EQ(z.cap, 0u);
}

// A name cut to fit never ends in half a character.
TEST(StrCutUtf8, KeepsCharactersWhole)
{
    struct Row {
        const char *name;
        const char *in;
        size_t size;
        const char *out;
    };
    // The size counts the terminator. With size 4, three bytes are left for "ab" and a two-byte
    // character; only half of it would fit, so it is dropped whole and "ab" remains. With size 5,
    // "a" and a three-byte character fill the four bytes exactly.
    const Row rows[] = {
        {"fits", "unit\xC3\xA9", 8, "unit\xC3\xA9"},
        {"cut between characters", "ab\xC3\xA9", 3, "ab"},
        {"cut inside a two-byte one", "ab\xC3\xA9", 4, "ab"},
        {"cut inside a three-byte one", "a\xE2\x80\x94z", 4, "a"},
        {"three-byte one just fits", "a\xE2\x80\x94z", 5, "a\xE2\x80\x94"},
        {"cut inside a four-byte one", "a\xF0\x9F\x98\x80", 5, "a"},
        {"plain ASCII cut", "abcdef", 4, "abc"},
        {"size 1", "\xC3\xA9", 1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char buf[16];
        // The filler leaves no zero byte in the buffer, so a terminator found afterwards was
        // written by the call.
        memset(buf, '#', sizeof buf);
        str_cut_utf8(buf, row.size, row.in);
        EXPECT_STREQ(buf, row.out);
    }
}

TEST(Lc, AsciiLettersOnly)
{
    struct Row {
        const char *in;
        const char *out;
    };
    // The characters @ [ ` { are the direct neighbours of the two letter ranges and catch a bound
    // that is off by one. Bytes above 0x7f stay, so an accented capital is not lowered.
    const Row rows[] = {
        {"Press-12", "press-12"},
        {"AZ@[`{az", "az@[`{az"},
        {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
        {"UNIT7.LOCAL", "unit7.local"},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        std::string s = row.in;
        // Works in place. For the empty row &s[0] points at the string's terminator, which is
        // valid to read.
        lc(&s[0]);
        EXPECT_EQ(s, row.out);
    }
}

/* ---- form codecs ---- */

TEST(Codecs, UrlDecode)
{
    struct Row {
        const char *in;
        std::string out;
    };
    // An escape needs two hex digits; otherwise the percent sign stays and reading goes on with
    // the next character, so "%%41" becomes "%A". Decoding is a single pass: "%252B" gives "%2B"
    // and not "+". A decoded zero byte ends the C string, which is why "a%00b" reads as "a".
    const Row rows[] = {
        {"a+b%20c", "a b c"},
        {"%41%42", "AB"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%%41", "%A"},
        {"%", "%"},
        {"a%", "a%"},
        {"%4g1", "%4g1"},
        {"%2B", "+"},
        {"%2b+", "+ "},
        {"%252B", "%2B"},
        {"a%00b", "a"},
        {"%e9%C3%a9", "\xE9\xC3\xA9"},
        {"plain-text_~.", "plain-text_~."},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        char *s = guarded_copy(row.in);
        // Decoding overwrites its input, so every row needs a writable copy. The result is never
        // longer than the source.
        url_decode(s);
        EXPECT_EQ(std::string(s), row.out);
    }
}

TEST(Codecs, UrlEncode)
{
    struct Row {
        const char *in;
        const char *out;
    };
    // Letters, digits and - . _ ~ pass; every other byte becomes a percent sign and two upper-case
    // hex digits. A space is written as %20 and not as +, although the decoder accepts both.
    const Row rows[] = {
        {"a b/c", "a%20b%2Fc"},
        {"-._~", "-._~"},
        {"AZaz09", "AZaz09"},
        {"\xC3\xA9", "%C3%A9"},
        {"+&=%?#", "%2B%26%3D%25%3F%23"},
        {"\x01\x7F\xFF", "%01%7F%FF"},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        StrBuf sb;
        sb_init(&sb);
        sb_cat(&sb, "q=");
        url_encode(&sb, guarded_copy(row.in));
        EXPECT_EQ(sb_text(sb), std::string("q=") + row.out);
        sb_free(&sb);
    }
}

TEST(Codecs, ParseKv)
{
    typedef std::vector<std::pair<std::string, std::string>> Pairs;
    struct Row {
        const char *in;
        int max;
        Pairs out;
    };
    // Seventeen pairs against a limit of 16: the expected list stops one short, and the last pair
    // must be ignored. The rows below borrow this string's buffer, so it must stay unchanged while
    // they are in use.
    std::string many;
    Pairs first16;
    for (int i = 1; i <= 17; i++) {
        many += (i > 1 ? "&k" : "k") + std::to_string(i) + "=" + std::to_string(i);
        if (i <= 16)
            first16.push_back({"k" + std::to_string(i), std::to_string(i)});
    }
    // Pairs are split at & and at the first = before anything is decoded, so an encoded %26 or %3D
    // ends up inside a value or key and does not split it. Empty pieces between ampersands are
    // skipped, but "=x" counts as a pair with an empty key. Repeated keys are all kept, in order.
    const Row rows[] = {
        {"a=1%202&flag", 16, {{"a", "1 2"}, {"flag", ""}}},
        {"a=b=c", 16, {{"a", "b=c"}}},
        {"=x", 16, {{"", "x"}}},
        {"&&a=1&&", 16, {{"a", "1"}}},
        {"k%3Dv=1", 16, {{"k=v", "1"}}},
        {"a=1%262", 16, {{"a", "1&2"}}},
        {"a+b=c+d&e=", 16, {{"a b", "c d"}, {"e", ""}}},
        {"password=p%40ss+word%21", 16, {{"password", "p@ss word!"}}},
        {"x=1&x=2", 16, {{"x", "1"}, {"x", "2"}}},
        {"a=1&b=2&c=3", 2, {{"a", "1"}, {"b", "2"}}},
        {"a=1", 0, {}},
        {"a=1", -1, {}},
        {"", 16, {}},
        {"&&&", 16, {}},
        {many.c_str(), 16, first16},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        char *s = guarded_copy(row.in);
        // One entry more than the largest limit used, so kv[n] below exists even when n is 16.
        // Clearing the array first makes an untouched entry show a null key.
        KeyValue kv[17];
        memset(kv, 0, sizeof kv);
        int n = parse_kv(s, kv, row.max);
        ASSERT_EQ(n, (int)row.out.size());
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(std::string(kv[i].key), row.out[i].first);
            EXPECT_EQ(std::string(kv[i].value), row.out[i].second);
        }
        EXPECT_EQ(kv[n].key, nullptr); // nothing past the count is touched
    }
}

TEST(Codecs, KvGet)
{
    // The order matters to the rows below: "Mode" is the fourth pair, so a count of 3 must hide
    // it.
    char *s = guarded_copy("user=a&flag&user=b&Mode=x");
    KeyValue kv[16];
    int n = parse_kv(s, kv, 16);
    ASSERT_EQ(n, 4);
    struct Row {
        const char *name;
        int n;
        const char *value; // null: not found
    };
    const Row rows[] = {
        {"user", n, "a"},   // first of two wins
        {"flag", n, ""},    // present without '=': empty, not null
        {"mode", n, nullptr}, // case matters
        {"Mode", n, "x"},
        {"Mode", 3, nullptr}, // only the first n entries count
        {"user", 0, nullptr},
        {"user", -2, nullptr},
        {"", n, nullptr},
    };
    for (const Row &row : rows) {
        // Names repeat among the rows with different counts, so the trace needs both to tell them
        // apart.
        SCOPED_TRACE(std::string(row.name) + "/" + std::to_string(row.n));
        const char *v = kv_get(kv, row.n, row.name);
        if (!row.value) {
            EXPECT_EQ(v, nullptr);
        } else {
            EXPECT_STREQ(v, row.value);
        }
    }
}
