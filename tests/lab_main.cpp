// Every end-to-end test process lives in its own network and mount
// namespace, so port 80 and any device it creates are the test's alone.
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>
#include "lab.h"

// ctest's code for a test that did not run (SKIP_RETURN_CODE).
static const int SKIPPED = 77;

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests makes no namespace, so an ordinary user's build
    // can discover them too.
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (geteuid() != 0) {
        fprintf(stderr, "lab: skipped: these tests make private network namespaces and need root\n");
        return SKIPPED;
    }
    if (lab_enter() != 0) {
        fprintf(stderr, "lab: cannot create the private namespaces (root needed)\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
