// The reader of a unit's JSON status: strict grammar, the three facts the
// router shows, everything else read past.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json.h"
#include "testutil.h"
#include "text.h"

// Feeds JSON texts to json_status_parse and checks its return value together with the UnitStatus
// it fills in. Most tests loop over rows of input and expected fields, where -1 stands for a fact
// the text did not give in usable form. The round-trip test builds its input with sb_cat_json
// instead, which holds writer and reader to the same escaping. Each parse gets a UnitStatus of its
// own, and two of the tests fill it with junk first so that a field left unwritten shows up.
TEST(UnitStatusParse, Table)
{
    // ok is the expected return value and also the expected answered flag. app is 1, 0 or -1 for
    // unknown, and up is seconds or -1. in and unit are null only in the long-name row, whose text
    // is put together in the loop.
    struct Row {
        const char *name;
        const char *in;
        int ok;
        const char *unit;
        int app;
        long long up;
    };
    // The quotes belong to the string, so it can be pasted in as a JSON value. The row tests
    // cutting only while 100 letters are more than UNITS_NAME_CAP - 1.
    const std::string long_name = "\"" + std::string(100, 'n') + "\"";
    // A value of the wrong type costs only its own fact and leaves ok at 1, but a grammar error
    // voids the whole answer: in "cut short" the name unit7 is complete before the text ends, yet
    // the name must come out empty. The surrogate row checks the arithmetic: D83D and DE00 give
    // 10000 + F400 + 200 = 1F600 in hex, which is F0 9F 98 80 in UTF-8.
    const Row rows[] = {
        {"a unit's answer", "{\"name\":\"unit7\",\"app_running\":true,\"uptime_seconds\":3600}", 1, "unit7", 1, 3600},
        {"other keys of every kind read past",
         "{\"mac\":\"02:00\",\"addresses\":[\"10.0.0.1/24\",[]],\"lease\":null,\"router\":{\"saved\":false,"
         "\"running\":{}},\"n\":-1.5e+3,\"name\":\"u\",\"app_running\":false,\"uptime_seconds\":0}",
         1, "u", 0, 0},
        {"blanks everywhere", " \r\n\t{ \"name\" : \"x\" , \"app_running\" : true }\n", 1, "x", 1, -1},
        {"empty object", "{}", 1, "", -1, -1},
        {"escapes decoded", "{\"name\":\"a\\\"b\\\\c\\/d\\n\\u00e9\\u2014\"}", 1, "a\"b\\c/d\n\xC3\xA9\xE2\x80\x94", -1, -1},
        {"a surrogate pair is one character", "{\"name\":\"\\ud83d\\ude00\"}", 1, "\xF0\x9F\x98\x80", -1, -1},
        {"a lone surrogate and NUL become U+FFFD", "{\"name\":\"\\ud800x\\u0000\"}", 1,
         "\xEF\xBF\xBDx\xEF\xBF\xBD", -1, -1},
        {"wrong types give nothing", "{\"name\":7,\"app_running\":\"yes\",\"uptime_seconds\":\"5\"}", 1, "", -1, -1},
        {"a fraction is no uptime", "{\"uptime_seconds\":5.5}", 1, "", -1, -1},
        {"a negative uptime is none", "{\"uptime_seconds\":-5}", 1, "", -1, -1},
        {"an uptime past 64 bits is none", "{\"uptime_seconds\":99999999999999999999}", 1, "", -1, -1},
        {"a long name is cut", nullptr, 1, nullptr, -1, -1},
        {"a key that only starts like one", "{\"name_x\":\"a\",\"app_running_since\":true}", 1, "", -1, -1},
        {"an array is not an object", "[]", 0, "", -1, -1},
        {"cut short", "{\"name\":\"unit7\"", 0, "", -1, -1},
        {"cut inside a string", "{\"name\":\"uni", 0, "", -1, -1},
        {"trailing comma", "{\"name\":\"u\",}", 0, "", -1, -1},
        {"two objects", "{}{}", 0, "", -1, -1},
        {"text after it", "{} x", 0, "", -1, -1},
        {"raw control byte in a string", "{\"name\":\"a\nb\"}", 0, "", -1, -1},
        {"unknown escape", "{\"name\":\"\\x41\"}", 0, "", -1, -1},
        {"short \\u", "{\"name\":\"\\u12\"}", 0, "", -1, -1},
        {"a leading zero", "{\"uptime_seconds\":01}", 0, "", -1, -1},
        {"a bare minus", "{\"a\":-}", 0, "", -1, -1},
        {"a word that is not one", "{\"app_running\":tru}", 0, "", -1, -1},
        {"single quotes", "{'name':'u'}", 0, "", -1, -1},
        {"a missing colon", "{\"name\" \"u\"}", 0, "", -1, -1},
        {"nesting beyond the bound", "{\"a\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
         0, "", -1, -1},
        {"empty", "", 0, "", -1, -1},
        {"HTML", "<!DOCTYPE html>", 0, "", -1, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string in = row.in ? row.in : "{\"name\":" + long_name + "}";
        char *text = guarded_copy(in);
        UnitStatus st;
        // An int of 0x55 bytes is neither 0, 1 nor -1, so a field the parser does not set fails
        // the checks below, on refused input too.
        memset(&st, 0x55, sizeof st);
        EXPECT_EQ(json_status_parse(text, in.size(), &st), row.ok);
        EXPECT_EQ(st.answered, row.ok);
        // A null unit marks the long-name row. The name keeps UNITS_NAME_CAP - 1 letters, which
        // leaves the last byte for the terminating NUL.
        if (row.unit)
            EXPECT_STREQ(st.name, row.unit);
        else
            EXPECT_EQ(std::string(st.name), std::string(UNITS_NAME_CAP - 1, 'n'));
        EXPECT_EQ(st.app_running, row.app);
        EXPECT_EQ((long long)st.uptime_s, row.up);
    }
}

// Whether a unit still has the factory password: only a JSON true or
// false says; anything else, or an answer that is no status, is unknown.
TEST(UnitStatusParse, FactoryPassword)
{
    // In the last row the true is read in full before the object turns out to be unclosed; the
    // result must still be -1, not 1.
    const struct {
        const char *in;
        int factory;
    } rows[] = {
        {"{\"name\":\"u\",\"factory_password\":true}", 1},
        {"{\"factory_password\":false,\"app_running\":true}", 0},
        {"{\"name\":\"u\"}", -1},
        {"{\"factory_password\":\"true\"}", -1},
        {"{\"factory_password\":null}", -1},
        {"{\"factory_password\":1}", -1},
        {"{\"factory_password\":true", -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.in);
        char *text = guarded_copy(row.in);
        UnitStatus st;
        memset(&st, 0x55, sizeof st);
        // The return value is not checked, as the last row is refused while the others parse; the
        // field has to be right in both cases.
        json_status_parse(text, strlen(row.in), &st);
        EXPECT_EQ(st.factory_password, row.factory);
    }
}

// What the writer makes, the reader reads back unchanged.
TEST(UnitStatusParse, ReadsWhatTheWriterWrites)
{
    // The tab shows why the two sides must agree: the reader refuses raw control bytes inside a
    // string, so the writer has to escape it for the text to parse at all.
    for (const char *name : {"unit7", "a\"b\\c", "tab\there", "\xC3\xA9t\xC3\xA9", "<b>&amp;</b>"}) {
        SCOPED_TRACE(name);
        StrBuf sb;
        sb_init(&sb);
        sb_cat(&sb, "{\"name\":");
        sb_cat_json(&sb, name);
        sb_cat(&sb, "}");
        UnitStatus st;
        EXPECT_EQ(json_status_parse(sb.data, sb.len, &st), 1) << sb.data;
        EXPECT_STREQ(st.name, name);
        sb_free(&sb);
    }
}

// The unit's saved and running router setting, for the router's marks.
TEST(UnitStatusParse, RouterSetting)
{
    // Only direct members of router count. In "other members skipped" the saved:true sits inside
    // an array under x, so the later saved:false decides, and running, which is not there, stays
    // -1.
    struct Row {
        const char *name;
        const char *in;
        int saved;
        int running;
    } rows[] = {
        {"as a front door writes it", "{\"name\":\"u\",\"router\":{\"saved\":true,\"running\":false}}", 1, 0},
        {"both on", "{\"router\":{\"running\":true,\"saved\":true}}", 1, 1},
        {"other members skipped", "{\"router\":{\"x\":[1,{\"saved\":true}],\"saved\":false}}", 0, -1},
        {"not booleans", "{\"router\":{\"saved\":\"yes\",\"running\":1}}", -1, -1},
        {"not an object", "{\"router\":true}", -1, -1},
        {"empty", "{\"router\":{}}", -1, -1},
        {"absent", "{\"name\":\"u\"}", -1, -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        UnitStatus st;
        // Even a router that is not an object leaves the text a valid status, so each row must
        // return 1.
        ASSERT_EQ(json_status_parse(row.in, strlen(row.in), &st), 1);
        EXPECT_EQ(st.router_saved, row.saved);
        EXPECT_EQ(st.router_running, row.running);
    }
    UnitStatus st;
    // The text ends before both closing braces, after saved was already read as true; the refusal
    // has to take that value back to -1.
    const char *cut = "{\"router\":{\"saved\":true";
    EXPECT_EQ(json_status_parse(cut, strlen(cut), &st), 0);
    EXPECT_EQ(st.router_saved, -1);
}
