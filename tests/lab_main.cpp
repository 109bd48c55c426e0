// Every end-to-end test process lives in its own network and mount
// namespace, so port 80 and any device it creates are the test's alone.
#include <cstdio>
#include <gtest/gtest.h>
#include "lab.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (lab_enter() != 0) {
        fprintf(stderr, "lab: cannot create the private namespaces (root needed)\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
