// The dynamic symbol table of a built program or library, read from its file: what it offers the
// dynamic linker and what it needs from it.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace tw_test {

std::vector<char> readFile(const char* path);

// Names of the defined global and weak symbols in the image's .dynsym, or of its undefined ones.
std::set<std::string> dynamicSymbols(const std::vector<char>& image, bool defined);

}  // namespace tw_test
