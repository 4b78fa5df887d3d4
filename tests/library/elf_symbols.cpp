/*
 * Loads a file whole and walks its ELF64 section headers to the dynamic symbol table, gathering
 * names into a set. The image is read in place through casts, without a look at its size, magic or
 * class, so a caller must know it is a complete ELF64 file first.
 */
#include "elf_symbols.h"

#include <elf.h>

#include <fstream>
#include <iterator>

namespace tw_test {

std::vector<char> readFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::set<std::string> dynamicSymbols(const std::vector<char>& image, bool defined) {
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  std::set<std::string> names;
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    // For a SHT_DYNSYM section, sh_link is the index of its string table.
    const char* strings = image.data() + sections[sections[i].sh_link].sh_offset;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    // Entry 0 is the reserved null symbol.
    for (size_t s = 1; s < count; ++s) {
      const unsigned binding = ELF64_ST_BIND(symbols[s].st_info);
      if ((symbols[s].st_shndx != SHN_UNDEF) != defined) continue;
      if (binding != STB_GLOBAL && binding != STB_WEAK) continue;
      names.insert(strings + symbols[s].st_name);
    }
  }
  return names;
}

}  // namespace tw_test
