// Small helpers shared by the unit tests.
#pragma once
#include <cstddef>
#include <string>

// A copy of `text` that ends right before an unreadable page, so a read
// past the end faults instead of passing. The pages stay mapped until the
// test process ends; tests make only a few.
char *guarded_copy(const std::string &text);
std::string test_tmpdir(void);                     // fresh folder under /tmp
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);
