// Captures what the process writes to standard output at the file descriptor, since the library
// writes with printf:
//
//   StdoutCapture capture;
//   call();
//   EXPECT_EQ(capture.lines(), (std::vector<std::string>{"count was 0", "free", "return"}));
#pragma once

#include <string>
#include <vector>

namespace tw_test {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written since the capture began (or since the last take); ends the capture of that
  // part, and the capture goes on.
  std::string text();
  // The same, split at line ends; a last line without its end is kept as it is.
  std::vector<std::string> lines();
  // What reached the descriptor without a flush of ours: what the library flushed itself.
  // Standard output is fully buffered during a capture, so unflushed lines do not show here.
  std::string flushedText();

 private:
  std::string drain(bool flushFirst);
  int saved_ = -1;
  int file_ = -1;
  std::string taken_;
};

}  // namespace tw_test
