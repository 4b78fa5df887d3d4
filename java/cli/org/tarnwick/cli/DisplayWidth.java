package org.tarnwick.cli;

import java.util.ArrayList;
import java.util.List;
import org.jline.utils.WCWidth;

/**
 * How many terminal columns text takes: East Asian wide and fullwidth characters two, combining
 * marks and format characters none, every other character one. Tables, the progress bar and the
 * pull's lines cut and wrap by it, so that a name in Chinese does not run past the terminal's
 * edge or push the columns after it out of line.
 */
final class DisplayWidth {
  private DisplayWidth() {}

  /**
   * The columns of one code point: jline's wcwidth, and two for the pictographs' blocks, which its
   * table predates and terminals now draw two columns wide (Unicode 9 made them East Asian Wide).
   */
  static int of(int code) {
    boolean emoji = (code >= 0x1F300 && code <= 0x1F64F) || (code >= 0x1F680 && code <= 0x1F6FF)
        || (code >= 0x1F900 && code <= 0x1F9FF);
    return emoji ? 2 : Math.max(WCWidth.wcwidth(code), 0);
  }

  /** The columns of a text (one already escaped: control characters are not measured). */
  static int of(String text) {
    return text.codePoints().map(DisplayWidth::of).sum();
  }

  /** The longest start of the text that takes at most {@code columns}. */
  static String head(String text, int columns) {
    int used = 0;
    int end = 0;
    while (end < text.length()) {
      int code = text.codePointAt(end);
      if (used + of(code) > columns) {
        break;
      }
      used += of(code);
      end += Character.charCount(code);
    }
    return text.substring(0, end);
  }

  /** The text padded with spaces to {@code columns}, or cut at its end with "…" to fit them. */
  static String fit(String text, int columns, String ellipsis) {
    int width = of(text);
    if (width <= columns) {
      return text + " ".repeat(columns - width);
    }
    int room = Math.max(0, columns - of(ellipsis));
    String cut = head(text, room) + ellipsis;
    return cut + " ".repeat(Math.max(0, columns - of(cut)));
  }

  /**
   * The pieces in lines of at most {@code columns} (more than the indent and two), nothing left
   * out: a piece stays whole on the line when it fits there, goes whole to the next line when it
   * fits on a line of its own, and is broken where the line ends when it does not. Every line
   * after the first starts with the indent, and a piece's leading spaces stay at the end of the
   * line before it as far as they fit, so that each line less its indent, joined, gives the text
   * again (but for those spaces).
   */
  static List<String> wrap(List<String> pieces, int columns, String indent) {
    Lines lines = new Lines(columns, indent);
    for (String piece : pieces) {
      if (lines.fits(piece)) {
        lines.append(piece);
        continue;
      }
      String body = piece.stripLeading();
      lines.append(head(piece.substring(0, piece.length() - body.length()), lines.room()));
      if (!lines.fresh() && of(indent) + of(body) <= columns) {
        lines.next();
      }
      while (!lines.fits(body)) {
        String part = head(body, lines.room());
        lines.append(part);
        body = body.substring(part.length());
        lines.next();
      }
      lines.append(body);
    }
    return lines.done();
  }

  private static final class Lines {
    private final List<String> lines = new ArrayList<>();
    private final StringBuilder line = new StringBuilder();
    private final int columns;
    private final String indent;
    private int used;

    Lines(int columns, String indent) {
      this.columns = columns;
      this.indent = indent;
    }

    boolean fits(String text) {
      return used + of(text) <= columns;
    }

    int room() {
      return columns - used;
    }

    /** Whether nothing but the indent is on the line yet. */
    boolean fresh() {
      return used == (lines.isEmpty() ? 0 : of(indent));
    }

    void append(String text) {
      line.append(text);
      used += of(text);
    }

    void next() {
      lines.add(line.toString());
      line.setLength(0);
      line.append(indent);
      used = of(indent);
    }

    List<String> done() {
      lines.add(line.toString());
      return lines;
    }
  }
}
