// The worker program as the dynamic linker binds the device stack to it: the receive functions
// that count the device's bytes (src/worker/device_bytes.h) are in its dynamic symbol table, so
// the stack's calls reach them, and no receive function that a library of the stack imports is
// left to the C library alone, where its bytes would go uncounted. Likewise OpenSSL's
// SSL_do_handshake (src/worker/tls_handshake.cpp), where the stack's handshake loop would sleep.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elf_symbols.h"

namespace {

// Every call of the C library that can take bytes from a socket.
const std::set<std::string> kReceiveFunctions = {
    "read",     "readv",      "recv",       "recvfrom",       "recvmsg",
    "recvmmsg", "__read_chk", "__recv_chk", "__recvfrom_chk",
};

std::set<std::string> definedBy(const char* path) {
  const std::vector<char> image = tw_test::readFile(path);
  EXPECT_GT(image.size(), sizeof(Elf64_Ehdr)) << path;
  if (image.size() <= sizeof(Elf64_Ehdr)) return {};
  EXPECT_EQ(std::memcmp(image.data(), ELFMAG, SELFMAG), 0) << path;
  return tw_test::dynamicSymbols(image, true);
}

std::set<std::string> importedBy(const std::string& path, const std::set<std::string>& wanted) {
  const std::vector<char> image = tw_test::readFile(path.c_str());
  EXPECT_GT(image.size(), sizeof(Elf64_Ehdr)) << path;
  if (image.size() <= sizeof(Elf64_Ehdr)) return {};
  std::set<std::string> imported;
  for (const std::string& name : tw_test::dynamicSymbols(image, false)) {
    if (wanted.count(name)) imported.insert(name);
  }
  return imported;
}

std::vector<std::string> deviceStackLibraries() {
  std::vector<std::string> paths;
  std::istringstream list(TW_DEVICE_STACK_LIBRARIES);
  for (std::string path; std::getline(list, path, ':');) paths.push_back(path);
  return paths;
}

TEST(WorkerSymbols, DefinesTheReceiveFunctionsAndCloseForTheStack) {
  const std::set<std::string> defined = definedBy(TW_WORKER_FILE);
  for (const char* name : {"recv", "recvfrom", "recvmsg", "read", "close"}) {
    EXPECT_TRUE(defined.count(name)) << name << " is not in the worker's dynamic symbol table";
  }
}

TEST(WorkerSymbols, EveryReceiveFunctionTheStackImportsIsTheWorkers) {
  const std::set<std::string> defined = definedBy(TW_WORKER_FILE);
  std::set<std::string> imported;
  for (const std::string& library : deviceStackLibraries()) {
    SCOPED_TRACE(library);
    for (const std::string& name : importedBy(library, kReceiveFunctions)) {
      EXPECT_TRUE(defined.count(name)) << name << " would go uncounted";
      imported.insert(name);
    }
  }
  // libusbmuxd's plain traffic and OpenSSL's socket BIO's records.
  EXPECT_TRUE(imported.count("recv"));
  EXPECT_TRUE(imported.count("read"));
}

// A stack that made its handshake some other way would bring the sleeps back unseen.
TEST(WorkerSymbols, DefinesTheHandshakeTheStackCalls) {
  EXPECT_TRUE(definedBy(TW_WORKER_FILE).count("SSL_do_handshake"));
  bool imported = false;
  for (const std::string& library : deviceStackLibraries()) {
    if (library.find("libimobiledevice") == std::string::npos) continue;
    imported |= importedBy(library, {"SSL_do_handshake"}).count("SSL_do_handshake") > 0;
  }
  EXPECT_TRUE(imported) << "libimobiledevice no longer calls SSL_do_handshake";
}

}  // namespace
