// The units behind the router's leases: their order in the router's
// Units table.
#include <gtest/gtest.h>

#include "text.h"
#include "units.h"

// The router's Units table goes by name; a name two units claim is
// counted for both, and units that did not answer come last by address.
TEST(UnitsOrder, ByNameThenAddressSilentOnesLast)
{
    struct In {
        const char *ip;
        int answered;
        const char *name;
    } in[] = {
        {"192.168.128.120", 1, "unit010"}, {"192.168.128.9", 0, ""},        {"192.168.128.101", 1, "Unit002"},
        {"192.168.128.150", 1, "unit002"}, {"192.168.128.10", 0, ""},       {"192.168.128.110", 1, "press"},
        {"192.168.128.111", 1, ""},
    };
    const char *want[] = {"192.168.128.110", "192.168.128.101", "192.168.128.150", "192.168.128.120",
                          "192.168.128.9",   "192.168.128.10",  "192.168.128.111"};
    enum { N = sizeof in / sizeof *in };
    UnitRow rows[N] = {};
    for (int i = 0; i < N; i++) {
        str_cut(rows[i].ip, sizeof rows[i].ip, in[i].ip);
        rows[i].st.answered = in[i].answered;
        str_cut(rows[i].st.name, sizeof rows[i].st.name, in[i].name);
    }
    units_sort(rows, N);
    for (int i = 0; i < N; i++)
        EXPECT_STREQ(rows[i].ip, want[i]) << i;
    EXPECT_EQ(units_name_count(rows, N, "UNIT002"), 2);
    EXPECT_EQ(units_name_count(rows, N, "unit010"), 1);
    EXPECT_EQ(units_name_count(rows, N, "nobody"), 0);
    units_sort(rows, 0);
}
