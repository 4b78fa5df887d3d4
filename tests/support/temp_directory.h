// A fresh directory of its own under the system's temporary directory, removed with everything in
// it when the object goes:
//
//   TempDirectory directory;
//   const std::string icon = directory.path() + "/icon.png";
#pragma once

#include <optional>
#include <string>

namespace tw_test {

class TempDirectory {
 public:
  // Named by the prefix and six random characters ("tw-test-a9Xk2Q"), so that a directory left
  // behind by a killed run shows whose it was.
  explicit TempDirectory(const std::string& prefix = "tw-test-");
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of a file; nullopt when it cannot be opened (it does not exist).
std::optional<std::string> fileContent(const std::string& path);

}  // namespace tw_test
