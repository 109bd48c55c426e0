// A unit's status answer as the router reads it: any bytes, and the name
// read from them written back as JSON must read back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = (char *)malloc(size ? size : 1);
    if (!text)
        abort();
    memcpy(text, data, size);
    UnitStatus st;
    int ok = json_status_parse(text, size, &st);
    if (ok != 0 && ok != 1)
        abort();
    if (ok != st.answered || strnlen(st.name, sizeof st.name) >= sizeof st.name)
        abort();
    if (st.app_running < -1 || st.app_running > 1 || st.uptime_s < -1)
        abort();
    if (ok) {
        // The writer escapes bytes that are not UTF-8 as U+FFFD; any other
        // name must survive the writer and the reader unchanged.
        StrBuf sb;
        sb_init(&sb);
        sb_cat(&sb, "{\"name\":");
        sb_cat_json(&sb, st.name);
        sb_cat(&sb, "}");
        UnitStatus back;
        if (!json_status_parse(sb.data, sb.len, &back))
            abort();
        if (!strstr(sb.data, "\\ufffd") && strcmp(back.name, st.name) != 0)
            abort();
        sb_free(&sb);
    }
    free(text);
    return 0;
}
