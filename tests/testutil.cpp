#include "testutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

static size_t page_size(void)
{
    return (size_t)sysconf(_SC_PAGESIZE);
}

char *guarded_copy(const std::string &text)
{
    size_t ps = page_size();
    size_t need = text.size() + 1;
    size_t pages = (need + ps - 1) / ps;
    char *base = (char *)mmap(nullptr, (pages + 1) * ps, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        abort();
    mprotect(base + pages * ps, ps, PROT_NONE);
    char *p = base + pages * ps - need;
    memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

std::string test_tmpdir(void)
{
    char t[] = "/tmp/brindlet-unit-XXXXXX";
    if (!mkdtemp(t))
        return "/tmp";
    return t;
}

void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}
