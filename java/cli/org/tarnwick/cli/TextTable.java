package org.tarnwick.cli;

import java.util.List;
import org.jline.utils.WCWidth;

/**
 * Columns of text, each as wide as its widest cell, two spaces apart; cells print escaped. Widths
 * are terminal columns, not characters: a CJK character takes two, a combining mark none.
 */
final class TextTable {
  private TextTable() {}

  static String format(List<String[]> rows) {
    List<String[]> shown = rows.stream().map(TextTable::shown).toList();
    int columns = shown.get(0).length;
    int[] widths = new int[columns];
    for (String[] row : shown) {
      for (int i = 0; i < columns; ++i) {
        widths[i] = Math.max(widths[i], width(row[i]));
      }
    }
    StringBuilder out = new StringBuilder();
    for (String[] row : shown) {
      StringBuilder line = new StringBuilder();
      for (int i = 0; i < columns; ++i) {
        line.append(i == 0 ? "" : "  ").append(row[i]);
        if (i + 1 < columns) {
          line.append(" ".repeat(widths[i] - width(row[i])));
        }
      }
      out.append(line.toString().stripTrailing()).append('\n');
    }
    return out.toString();
  }

  /** The columns the text takes on a terminal; the text holds no control character. */
  static int width(String text) {
    return text.codePoints().map(TextTable::columns).sum();
  }

  // WCWidth's table predates the emoji that terminals now draw two columns wide (Unicode 9 made
  // them East Asian Wide): the pictographs' blocks are added here.
  private static int columns(int code) {
    boolean emoji = (code >= 0x1F300 && code <= 0x1F64F) || (code >= 0x1F680 && code <= 0x1F6FF)
        || (code >= 0x1F900 && code <= 0x1F9FF);
    return emoji ? 2 : Math.max(WCWidth.wcwidth(code), 0);
  }

  /** The text cut to at most {@code columns} terminal columns, ending in "…" when cut. */
  static String cut(String text, int columns) {
    if (width(text) <= columns) {
      return text;
    }
    StringBuilder kept = new StringBuilder();
    int used = 0;
    for (int code : text.codePoints().toArray()) {
      int wide = columns(code);
      if (used + wide > columns - 1) {
        break;
      }
      kept.appendCodePoint(code);
      used += wide;
    }
    return kept.append('…').toString();
  }

  // Widths are those of the escaped cells, which are what the terminal shows.
  private static String[] shown(String[] row) {
    String[] shown = new String[row.length];
    for (int i = 0; i < row.length; ++i) {
      shown[i] = Printable.of(row[i]);
    }
    return shown;
  }
}
