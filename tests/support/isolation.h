// The mode the natives run in while it lives (TARNWICK_ISOLATION, read at every call), and the
// mode the test was given after it, so that a test can run its calls in both:
//
//   for (const bool inProcess : {false, true}) {
//     const tw_test::Isolation isolation(inProcess);
//     ...
//   }
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tw_test {

class Isolation {
 public:
  explicit Isolation(bool inProcess) {
    if (const char* given = std::getenv(kName)) given_ = given;
    if (inProcess) {
      setenv(kName, "off", 1);
    } else {
      unsetenv(kName);
    }
  }
  ~Isolation() {
    if (given_) {
      setenv(kName, given_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }
  Isolation(const Isolation&) = delete;
  Isolation& operator=(const Isolation&) = delete;

 private:
  static constexpr char kName[] = "TARNWICK_ISOLATION";
  std::optional<std::string> given_;
};

}  // namespace tw_test
