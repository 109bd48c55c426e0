// The application's answer as the proxy reads it: head, then body.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_pair(data, size, fuzz_answer);
    return 0;
}
