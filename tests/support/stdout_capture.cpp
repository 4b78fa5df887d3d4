#include "support/stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tw_test {

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char name[] = "/tmp/tw-stdout-XXXXXX";
  file_ = mkstemp(name);
  if (file_ < 0) throw std::runtime_error("cannot create the capture file");
  unlink(name);
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  saved_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  // What nobody took (a test failure printed while capturing, say) still reaches the terminal.
  const std::string untaken = drain(true);
  dup2(saved_, STDOUT_FILENO);
  if (!untaken.empty()) {
    // Best effort in a destructor: a terminal that refuses the text leaves nowhere to say so.
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, untaken.data(), untaken.size());
  }
  close(saved_);
  close(file_);
}

std::string StdoutCapture::drain(bool flushFirst) {
  if (flushFirst) std::fflush(stdout);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = pread(file_, buffer, sizeof buffer, off_t(taken_.size() + out.size()))) > 0) {
    out.append(buffer, size_t(n));
  }
  taken_ += out;
  return out;
}

std::string StdoutCapture::text() { return drain(true); }

std::string StdoutCapture::flushedText() { return drain(false); }

std::vector<std::string> StdoutCapture::lines() {
  const std::string all = drain(true);
  std::vector<std::string> result;
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    if (end == std::string::npos) {
      result.push_back(all.substr(start));
      break;
    }
    result.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

}  // namespace tw_test
