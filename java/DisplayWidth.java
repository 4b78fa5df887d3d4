import java.util.ArrayList;
import java.util.List;

/**
 * How many terminal columns text takes: East Asian wide and fullwidth characters two, combining
 * marks and format characters none, every other character one. The progress lines cut and wrap
 * by it, so that a name in Chinese does not run past the terminal's edge.
 */
final class DisplayWidth {
  private DisplayWidth() {}

  // Unicode's East Asian Width W and F ranges, merged where they touch; what a terminal draws in
  // two cells.
  private static final int[][] WIDE = {
    {0x1100, 0x115f}, {0x231a, 0x231b}, {0x2329, 0x232a}, {0x23e9, 0x23ec}, {0x23f0, 0x23f0},
    {0x23f3, 0x23f3}, {0x25fd, 0x25fe}, {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267f, 0x267f},
    {0x2693, 0x2693}, {0x26a1, 0x26a1}, {0x26aa, 0x26ab}, {0x26bd, 0x26be}, {0x26c4, 0x26c5},
    {0x26ce, 0x26ce}, {0x26d4, 0x26d4}, {0x26ea, 0x26ea}, {0x26f2, 0x26f3}, {0x26f5, 0x26f5},
    {0x26fa, 0x26fa}, {0x26fd, 0x26fd}, {0x2705, 0x2705}, {0x270a, 0x270b}, {0x2728, 0x2728},
    {0x274c, 0x274c}, {0x274e, 0x274e}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797},
    {0x27b0, 0x27b0}, {0x27bf, 0x27bf}, {0x2b1b, 0x2b1c}, {0x2b50, 0x2b50}, {0x2b55, 0x2b55},
    {0x2e80, 0x303e}, {0x3041, 0x33ff}, {0x3400, 0x4dbf}, {0x4e00, 0x9fff}, {0xa000, 0xa4cf},
    {0xa960, 0xa97f}, {0xac00, 0xd7a3}, {0xf900, 0xfaff}, {0xfe10, 0xfe19}, {0xfe30, 0xfe6f},
    {0xff00, 0xff60}, {0xffe0, 0xffe6}, {0x16fe0, 0x16fe4}, {0x17000, 0x18cff},
    {0x1b000, 0x1b2ff}, {0x1f004, 0x1f004}, {0x1f0cf, 0x1f0cf}, {0x1f18e, 0x1f18e},
    {0x1f191, 0x1f19a}, {0x1f200, 0x1f251}, {0x1f300, 0x1f64f}, {0x1f680, 0x1f6ff},
    {0x1f7e0, 0x1f7eb}, {0x1f90c, 0x1f9ff}, {0x1fa70, 0x1faff}, {0x20000, 0x3fffd},
  };

  /** The columns of one code point. */
  static int of(int code) {
    int type = Character.getType(code);
    if (type == Character.NON_SPACING_MARK || type == Character.ENCLOSING_MARK
        || type == Character.FORMAT || (code >= 0x1160 && code <= 0x11ff)) {
      return 0;
    }
    return isWide(code) ? 2 : 1;
  }

  /** The columns of a text (one already escaped: control characters are not measured). */
  static int of(String text) {
    return text.codePoints().map(DisplayWidth::of).sum();
  }

  private static boolean isWide(int code) {
    int low = 0;
    int high = WIDE.length - 1;
    while (low <= high) {
      int middle = (low + high) >>> 1;
      if (code < WIDE[middle][0]) {
        high = middle - 1;
      } else if (code > WIDE[middle][1]) {
        low = middle + 1;
      } else {
        return true;
      }
    }
    return false;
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
