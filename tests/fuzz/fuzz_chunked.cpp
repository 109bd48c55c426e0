// Chunked bodies: the input follows a fixed head, once as the
// application's answer and once as a client's upload, so every run is
// spent on chunk sizes, chunk ends and trailers.
#include "fuzz_common.h"

static const char ANSWER_HEAD[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
static const char REQUEST_HEAD[] =
    "POST /upload HTTP/1.1\r\nHost: unit\r\nTransfer-Encoding: chunked\r\n\r\n";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_prefixed(ANSWER_HEAD, data, size, fuzz_answer);
    fuzz_prefixed(REQUEST_HEAD, data, size, fuzz_requests);
    return 0;
}
