package org.tarnwick.cli;

import java.util.Locale;

/**
 * Text that a device (or the user) chose, as tarnwick prints it: the text itself when it holds no
 * control character, else a copy with each control character escaped, so that no name can end a
 * line early (forging the lines that other programs match) or drive the terminal.
 *
 * <p>Escaped: line feed, tab and carriage return as {@code \n}, {@code \t}, {@code \r}; the other
 * C0 controls and DEL as {@code \x1b}; C1 controls (U+0080 to U+009F) as a backslash, {@code u}
 * and four hex digits ({@code u009b}); a lone surrogate, which invalid device bytes leave, the same
 * way ({@code ud800}); and, in such a text only, a backslash as {@code \\}, so that the escapes
 * read back unambiguously. The library's console lines use the same form. Tables and the progress
 * bar measure the escaped text, which is what the terminal shows.
 */
final class Printable {
  private Printable() {}

  static String of(String text) {
    if (!needsEscaping(text)) {
      return text;
    }
    StringBuilder shown = new StringBuilder(text.length() + 16);
    text.codePoints().forEach(code -> append(code, shown));
    return shown.toString();
  }

  /** A path, a number or any value, by its text. */
  static String of(Object value) {
    return of(String.valueOf(value));
  }

  static boolean needsEscaping(String text) {
    return text.codePoints().anyMatch(Printable::escapes);
  }

  /**
   * Whether the code point is one that is escaped. A lone surrogate comes as its own value from
   * {@link String#codePoints()}.
   */
  static boolean escapes(int code) {
    return code < 0x20 || (code >= 0x7f && code <= 0x9f)
        || (code >= Character.MIN_SURROGATE && code <= Character.MAX_SURROGATE);
  }

  private static void append(int code, StringBuilder shown) {
    switch (code) {
      case '\n' -> shown.append("\\n");
      case '\t' -> shown.append("\\t");
      case '\r' -> shown.append("\\r");
      case '\\' -> shown.append("\\\\");
      default -> {
        if (code < 0x20 || code == 0x7f) {
          shown.append(String.format(Locale.ROOT, "\\x%02x", code));
        } else if (escapes(code)) {
          shown.append(String.format(Locale.ROOT, "\\u%04x", code));
        } else {
          shown.appendCodePoint(code);
        }
      }
    }
  }
}
