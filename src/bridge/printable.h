// Text a device or a caller chose, as a console line may carry it: the text itself when it holds
// no control character, else a copy with each control character escaped, so that no name can
// end a line early (forging the lines applications match) or drive the terminal.
//
//   Printable shown(path);
//   std::printf("Failed to read information for '%s'. Skipping...\n", shown.get());
//
// Escaped: C0 controls and DEL as \n, \t, \r or \xNN; C1 controls (U+0080 to U+009F) as \u0085;
// a byte that is not part of well-formed UTF-8 as \xNN; and, in such a text only, a backslash as
// \\ so that the escapes read back unambiguously.
#pragma once

#include <cstddef>
#include <string_view>

namespace tw {

class Printable {
 public:
  explicit Printable(std::string_view text);
  explicit Printable(const char* text) : Printable(std::string_view(text ? text : "")) {}
  ~Printable();
  Printable(const Printable&) = delete;
  Printable& operator=(const Printable&) = delete;

  // NUL-terminated when made from a C string (or escaped); a view's text is printed with "%.*s",
  // width() and get().
  const char* get() const { return shown_; }
  size_t length() const { return length_; }
  int width() const { return int(length_); }
  bool escaped() const { return owned_ != nullptr; }

 private:
  char* owned_ = nullptr;
  const char* shown_;
  size_t length_;
};

// Whether the text holds anything Printable escapes.
bool needsEscaping(std::string_view text);

}  // namespace tw
