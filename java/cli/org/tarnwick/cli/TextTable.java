package org.tarnwick.cli;

import java.util.List;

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
    return DisplayWidth.of(text);
  }

  /** The text cut to at most {@code columns} terminal columns, ending in "…" when cut. */
  static String cut(String text, int columns) {
    return width(text) <= columns ? text : DisplayWidth.head(text, columns - 1) + "…";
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
