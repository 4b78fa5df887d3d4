#include "worker_probe.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fakejni {

std::optional<ProcessFacts> processFacts(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessFacts facts{pid, 0, '?', text.substr(open + 1, close - open - 1)};
  if (std::sscanf(text.c_str() + close + 1, " %c %d", &facts.state, &facts.parent) != 2) {
    return std::nullopt;
  }
  return facts;
}

std::vector<ProcessFacts> childrenOf(pid_t parent) {
  std::vector<ProcessFacts> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto facts = processFacts(pid_t(std::stol(name)));
    if (facts && facts->parent == parent) children.push_back(*facts);
  }
  return children;
}

bool noChildWithin(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (!childrenOf(getpid()).empty()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool stopsWithin2s(pid_t pid) {
  for (int tries = 0; tries < 200; ++tries) {
    const auto facts = processFacts(pid);
    if (!facts || facts->state == 'Z' || facts->command != "tarnwick-worker") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int openDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable);
    for (const char* kind : {"socket:", "pipe:", "/proc/"}) {
      if (target.rfind(kind, 0) == 0) ++count;
    }
  }
  return count;
}

OwnWorkerCopy::OwnWorkerCopy()
    : folder_(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarnwick"),
      path_(folder_ + "/tarnwick-worker") {
  std::filesystem::create_directories(folder_);
  std::filesystem::copy_file(TW_WORKER_PROGRAM, path_,
                             std::filesystem::copy_options::overwrite_existing);
}

OwnWorkerCopy::~OwnWorkerCopy() { std::filesystem::remove_all(folder_); }

}  // namespace fakejni
