// Request heads and bodies, parsed directly one after another.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_pair(data, size, fuzz_requests);
    return 0;
}
