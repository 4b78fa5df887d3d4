#include "callgrind_dump.h"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tw_bench {
namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool isFakeJniSource(const std::string& file) {
  const std::string directory = "/fakejni/";
  const std::string suffix = ".cpp";
  return file.find(directory) != std::string::npos && file.size() > suffix.size() &&
         file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names in the dump are compressed: "(12) name" defines id 12, "(12)" refers to it later.
class NameTable {
 public:
  std::string resolve(const std::string& text) {
    if (!startsWith(text, "(")) return text;
    const size_t close = text.find(')');
    const std::string id = text.substr(0, close + 1);
    if (close + 1 < text.size()) names_[id] = text.substr(close + 2);
    return names_[id];
  }

 private:
  std::map<std::string, std::string> names_;
};

struct Arc {
  std::string caller;
  std::string callee;
  double inclusive = 0;
};

// The first event of a cost line, after its position columns.
double firstEvent(const std::string& line, int positionColumns) {
  std::istringstream words(line);
  std::string word;
  for (int i = 0; i < positionColumns; ++i) words >> word;
  double value = 0;
  return words >> value ? value : 0;
}

}  // namespace

CallgrindDump readCallgrindDump(const std::string& path, const std::string& librarySources) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  CallgrindDump dump;
  NameTable files;
  NameTable functions;
  std::map<std::string, std::string> fileOf;  // function -> its source file
  std::vector<Arc> arcs;
  std::string file;
  std::string function;
  std::string callee;
  int positionColumns = 1;
  bool callCostNext = false;
  std::string line;
  while (std::getline(in, line)) {
    if (callCostNext) {
      arcs.push_back({function, callee, firstEvent(line, positionColumns)});
      callCostNext = false;
    } else if (startsWith(line, "desc: Trigger: Client Request: ")) {
      dump.trigger = line.substr(std::string("desc: Trigger: Client Request: ").size());
    } else if (startsWith(line, "positions:")) {
      std::istringstream words(line.substr(10));
      std::string word;
      positionColumns = 0;
      while (words >> word) ++positionColumns;
    } else if (startsWith(line, "summary:")) {
      dump.total = std::stod(line.substr(8));
    } else if (startsWith(line, "fl=")) {
      file = files.resolve(line.substr(3));
    } else if (startsWith(line, "fi=") || startsWith(line, "fe=") || startsWith(line, "cfi=") ||
               startsWith(line, "cfl=")) {
      files.resolve(line.substr(line.find('=') + 1));  // inlined code: the function stays
    } else if (startsWith(line, "fn=")) {
      function = functions.resolve(line.substr(3));
      fileOf[function] = file;
    } else if (startsWith(line, "cfn=")) {
      callee = functions.resolve(line.substr(4));
    } else if (startsWith(line, "calls=")) {
      callCostNext = true;
    } else if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) ||
                                 line[0] == '+' || line[0] == '-' || line[0] == '*')) {
      if (startsWith(fileOf[function], librarySources.c_str()))
        dump.library += firstEvent(line, positionColumns);
    }
  }
  for (const Arc& arc : arcs) {
    if (!isFakeJniSource(fileOf[arc.caller]) && isFakeJniSource(fileOf[arc.callee])) {
      dump.fakeJni += arc.inclusive;
    }
  }
  return dump;
}

}  // namespace tw_bench
