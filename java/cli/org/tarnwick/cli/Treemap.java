package org.tarnwick.cli;

import java.time.Instant;
import java.time.ZoneId;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * A squarified treemap of the media tree as SVG: every directory a box whose area is its total,
 * its subdirectories inside it, each file of more than 1 % of the whole tree a box of its own, and
 * the rest of the files directly in a directory as one lighter box. Each top-level folder has a
 * colour of its own, named in the legend; every box has a tooltip (its title) with its full path
 * and size, and a label only where the label fits. The title names the device and the date of the
 * walk; the legend names exactly the kinds of box drawn, each swatch in a colour drawn.
 */
final class Treemap {
  private Treemap() {}

  private static final double WIDTH = 960;
  private static final double HEIGHT = 640;
  private static final double TITLE = 28;
  private static final double LEGEND = 44;  // two rows of swatches
  private static final double LEGEND_ROW = 18;
  private static final int LEGEND_NAME = 24;  // characters of a folder's name in the legend
  private static final double LABEL = 15;
  private static final double PAD = 2;
  private static final double CHAR_WIDTH = 6.6;  // of the 11 px sans-serif labels, generously
  private static final int[] HUES = {210, 30, 120, 280, 0, 180, 60, 320};
  // A file above this share of the whole tree is drawn on its own; smaller ones would be slivers.
  private static final double OWN_BOX_SHARE = 0.01;

  private enum Kind { DIRECTORY, FILE, OTHER_FILES }

  /** The kinds of box drawn, each with the fill of the first box of it: the legend's swatches. */
  private static final class Drawn {
    final Map<Integer, List<String>> topFolders = new LinkedHashMap<>();  // hue -> names
    final Map<Integer, String> topFills = new LinkedHashMap<>();  // hue -> fill
    String fileFill;
    String otherFilesFill;

    void add(Box box, int depth, String fill) {
      switch (box.kind) {
        case DIRECTORY -> {
          if (depth == 1) {
            topFolders.computeIfAbsent(box.hue, hue -> new ArrayList<>()).add(box.name);
            topFills.putIfAbsent(box.hue, fill);
          }
        }
        case FILE -> fileFill = fileFill == null ? fill : fileFill;
        case OTHER_FILES -> otherFilesFill = otherFilesFill == null ? fill : otherFilesFill;
      }
    }
  }

  /** A box to draw: a directory, one large file, or the other files directly in a directory. */
  private static final class Box {
    final Kind kind;
    final DeviceLink.MediaNode node;  // the directory, or the one the files are directly in
    final String name;
    final String title;
    final long size;
    final int hue;
    double x;
    double y;
    double w;
    double h;

    private Box(Kind kind, DeviceLink.MediaNode node, String name, String title, long size,
        int hue) {
      this.kind = kind;
      this.node = node;
      this.name = name;
      this.title = title;
      this.size = size;
      this.hue = hue;
    }

    static Box directory(DeviceLink.MediaNode node, int hue) {
      return new Box(Kind.DIRECTORY, node, node.name(),
          node.shownPath() + ": " + Units.bytes(node.bytes()), node.bytes(), hue);
    }

    static Box file(DeviceLink.MediaNode parent, DeviceLink.FileNode file, int hue) {
      return new Box(Kind.FILE, parent, file.name(), file.path() + ": " + Units.bytes(file.bytes()),
          file.bytes(), hue);
    }

    static Box otherFiles(DeviceLink.MediaNode node, long size, int boxed, int hue) {
      String besides = boxed == 0 ? ""
          : " (and " + boxed
              + (boxed == 1 ? " file with a box of its own)" : " files with boxes of their own)");
      return new Box(Kind.OTHER_FILES, node, "files",
          "files in " + node.shownPath() + ": " + Units.bytes(size) + besides, size, hue);
    }
  }

  /**
   * The date the picture is of: SOURCE_DATE_EPOCH (seconds since 1970) when set, so that the same
   * tree gives the same picture, else now.
   */
  static Instant walkDate() throws DeviceLink.Failure {
    String epoch = System.getenv("SOURCE_DATE_EPOCH");
    if (epoch == null || epoch.isEmpty()) {
      return Instant.now();
    }
    try {
      return Instant.ofEpochSecond(Long.parseLong(epoch));
    } catch (NumberFormatException | java.time.DateTimeException e) {
      throw new DeviceLink.Failure("SOURCE_DATE_EPOCH must be a whole number of seconds since 1970,"
          + " not '" + Printable.of(epoch) + "'");
    }
  }

  /** "2024-05-17 10:42 UTC": in UTC under SOURCE_DATE_EPOCH, else in the local time zone. */
  static String dateOf(Instant walked) {
    String epoch = System.getenv("SOURCE_DATE_EPOCH");
    ZoneId zone = epoch == null || epoch.isEmpty() ? ZoneId.systemDefault() : ZoneId.of("UTC");
    return DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm zzz", Locale.ROOT).withZone(zone)
        .format(walked);
  }

  static String svg(DeviceLink.MediaNode root, String device, Instant walked) {
    String title = "Media tree of " + device + ", " + dateOf(walked);
    StringBuilder out = new StringBuilder();
    out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
        .append(format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\""
            + " viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"11\">\n",
            WIDTH, HEIGHT, WIDTH, HEIGHT))
        .append("<title>").append(escape(title)).append("</title>\n")
        .append("<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n")
        .append("<text class=\"title\" x=\"4\" y=\"19\" font-size=\"15\">")
        .append(escape(title + ": " + Units.bytes(root.bytes())))
        .append("</text>\n");
    Box whole = Box.directory(root, -1);
    place(whole, 0, TITLE, WIDTH, HEIGHT - TITLE - LEGEND);
    Drawn drawn = new Drawn();
    draw(whole, 0, OWN_BOX_SHARE * root.bytes(), drawn, out);
    legend(drawn, out);
    return out.append("</svg>\n").toString();
  }

  private static void place(Box box, double x, double y, double w, double h) {
    box.x = x;
    box.y = y;
    box.w = w;
    box.h = h;
  }

  private static void draw(
      Box box, int depth, double ownBoxAbove, Drawn drawn, StringBuilder out) {
    if (box.w < 1 || box.h < 1) {
      return;
    }
    String fill = fill(box, depth);
    drawn.add(box, depth, fill);
    out.append(format("<g><title>%s</title><rect class=\"%s\" x=\"%.1f\" y=\"%.1f\""
            + " width=\"%.1f\" height=\"%.1f\" fill=\"%s\" stroke=\"#ffffff\"/>",
            escape(box.title), depth == 0 ? "root" : cssClass(box.kind), box.x, box.y, box.w,
            box.h, fill))
        .append(label(box))
        .append("</g>\n");
    if (box.kind != Kind.DIRECTORY || box.w < 4 * PAD || box.h < LABEL + 2 * PAD) {
      return;
    }
    List<Box> inside = inside(box, ownBoxAbove);
    // A device whose sizes do not add up must not push boxes out of their directory's.
    double sum = 0;
    for (Box child : inside) {
      sum += child.size;
    }
    squarify(inside, box.x + PAD, box.y + LABEL, box.w - 2 * PAD, box.h - LABEL - PAD,
        Math.max(Math.max(box.size, sum), 1));
    for (Box child : inside) {
      draw(child, depth + 1, ownBoxAbove, drawn, out);
    }
  }

  /** The subdirectories, the files of more than ownBoxAbove bytes, then the other files. */
  private static List<Box> inside(Box box, double ownBoxAbove) {
    List<Box> inside = new ArrayList<>();
    List<DeviceLink.MediaNode> children = new ArrayList<>(box.node.children());
    children.sort((a, b) -> Long.compare(b.bytes(), a.bytes()));
    for (int i = 0; i < children.size(); i++) {
      DeviceLink.MediaNode child = children.get(i);
      if (child.bytes() > 0) {
        int hue = box.hue >= 0 ? box.hue : HUES[Math.min(i, HUES.length - 1)];
        inside.add(Box.directory(child, hue));
      }
    }
    long rest = box.node.ownBytes();
    int boxed = 0;
    for (DeviceLink.FileNode file : box.node.files()) {
      if (file.bytes() > 0 && file.bytes() > ownBoxAbove) {
        inside.add(Box.file(box.node, file, box.hue));
        rest -= file.bytes();
        boxed++;
      }
    }
    if (rest > 0) {
      inside.add(Box.otherFiles(box.node, rest, boxed, box.hue));
    }
    inside.sort((a, b) -> Long.compare(b.size, a.size));
    return inside;
  }

  private static String fill(Box box, int depth) {
    return switch (box.kind) {
      case DIRECTORY -> box.hue < 0 ? "hsl(0,0%,72%)"
          : format("hsl(%d,55%%,%d%%)", box.hue, Math.min(45 + 8 * depth, 80));
      // Paler than any directory, so that a large file never reads as a folder.
      case FILE -> box.hue < 0 ? "hsl(0,0%,80%)" : format("hsl(%d,30%%,80%%)", box.hue);
      case OTHER_FILES -> box.hue < 0 ? "hsl(0,0%,88%)" : format("hsl(%d,55%%,90%%)", box.hue);
    };
  }

  /** The name, and the size beside it when both fit; nothing when the name alone does not. */
  private static String label(Box box) {
    if (box.h < LABEL) {
      return "";
    }
    double room = box.w - 6;
    String name = Printable.of(box.name);
    String text = name + "  " + Units.bytes(box.size);
    if (text.length() * CHAR_WIDTH > room) {
      text = name;
    }
    if (text.length() * CHAR_WIDTH > room) {
      return "";
    }
    return format("<text x=\"%.1f\" y=\"%.1f\">%s</text>", box.x + 3, box.y + 11, escape(text));
  }

  private static String cssClass(Kind kind) {
    return switch (kind) {
      case DIRECTORY -> "folder";
      case FILE -> "file";
      case OTHER_FILES -> "files";
    };
  }

  /**
   * A swatch for each colour of a top-level folder drawn (one for the folders that share the last
   * colour), then one for each kind of file box drawn, each in the fill of a box of its kind, in
   * rows below the boxes.
   */
  private static void legend(Drawn drawn, StringBuilder out) {
    StringBuilder meaning = new StringBuilder("Legend: the colour of each top-level folder, a"
        + " folder lighter the deeper it lies");
    if (drawn.fileFill != null) {
      meaning.append("; a file of more than 1 % of the tree in a box of its own, paler");
    }
    if (drawn.otherFilesFill != null) {
      meaning.append("; the other files directly in a folder together, palest");
    }
    out.append("<g class=\"legend\" font-size=\"11\"><title>").append(escape(meaning.toString()))
        .append("</title>\n");
    Legend legend = new Legend(out);
    drawn.topFolders.forEach((hue, names) -> legend.swatch("folder", drawn.topFills.get(hue),
        names.size() == 1 ? shortened(names.get(0)) : names.size() + " other folders"));
    if (drawn.fileFill != null) {
      legend.swatch("file", drawn.fileFill, "a file of more than 1 % of the tree");
    }
    if (drawn.otherFilesFill != null) {
      legend.swatch("files", drawn.otherFilesFill, "the other files in a folder");
    }
    out.append("</g>\n");
  }

  private static String shortened(String name) {
    String shown = Printable.of(name);
    return shown.codePointCount(0, shown.length()) <= LEGEND_NAME ? shown
        : shown.substring(0, shown.offsetByCodePoints(0, LEGEND_NAME - 1)) + "\u2026";
  }

  /** The swatches in rows: one that does not fit on its row starts the next. */
  private static final class Legend {
    private final StringBuilder out;
    private double x = 4;
    private double y = HEIGHT - LEGEND + 6;

    Legend(StringBuilder out) {
      this.out = out;
    }

    void swatch(String kind, String fill, String name) {
      String text = Printable.of(name);
      double width = 16 + text.length() * CHAR_WIDTH + 12;
      if (x > 4 && x + width > WIDTH) {
        x = 4;
        y += LEGEND_ROW;
      }
      out.append(format("<rect class=\"swatch %s\" x=\"%.1f\" y=\"%.1f\" width=\"12\""
              + " height=\"12\" fill=\"%s\" stroke=\"#808080\"/><text x=\"%.1f\" y=\"%.1f\">%s"
              + "</text>\n", kind, x, y, fill, x + 16, y + 10, escape(text)));
      x += width;
    }
  }

  /** Bruls, Huizing and van Wijk's squarified layout of boxes (largest first) over a rectangle. */
  private static void squarify(
      List<Box> boxes, double x, double y, double w, double h, double total) {
    if (w <= 0 || h <= 0) {
      return;
    }
    double scale = w * h / total;
    int start = 0;
    while (start < boxes.size()) {
      double shorter = Math.min(w, h);
      int end = start + 1;
      double rowArea = boxes.get(start).size * scale;
      while (end < boxes.size()) {
        double next = boxes.get(end).size * scale;
        if (worst(boxes, start, end + 1, rowArea + next, shorter, scale)
            > worst(boxes, start, end, rowArea, shorter, scale)) {
          break;
        }
        rowArea += next;
        ++end;
      }
      double thickness = rowArea / shorter;
      double offset = 0;
      for (int i = start; i < end; ++i) {
        double length = boxes.get(i).size * scale / thickness;
        if (w >= h) {
          place(boxes.get(i), x, y + offset, thickness, length);
        } else {
          place(boxes.get(i), x + offset, y, length, thickness);
        }
        offset += length;
      }
      if (w >= h) {
        x += thickness;
        w -= thickness;
      } else {
        y += thickness;
        h -= thickness;
      }
      start = end;
    }
  }

  /** The worst aspect ratio of a row of boxes laid along a side of the given length. */
  private static double worst(
      List<Box> boxes, int start, int end, double rowArea, double side, double scale) {
    double largest = boxes.get(start).size * scale;
    double smallest = boxes.get(end - 1).size * scale;
    double sideSquared = side * side;
    double areaSquared = rowArea * rowArea;
    return Math.max(sideSquared * largest / areaSquared, areaSquared / (sideSquared * smallest));
  }

  private static String format(String pattern, Object... values) {
    return String.format(Locale.ROOT, pattern, values);
  }

  /**
   * Text as XML character data. XML 1.0 has no place for most control characters, not even as
   * character references, nor for U+FFFE and U+FFFF: device names may hold any of them, so they
   * show escaped as tarnwick prints them.
   */
  private static String escape(String text) {
    StringBuilder out = new StringBuilder();
    Printable.of(text).codePoints().forEach(code -> {
      switch (code) {
        case '&' -> out.append("&amp;");
        case '<' -> out.append("&lt;");
        case '>' -> out.append("&gt;");
        case '"' -> out.append("&quot;");
        case 0xfffe, 0xffff -> out.append(String.format(Locale.ROOT, "\\u%04x", code));
        default -> out.appendCodePoint(code);
      }
    });
    return out.toString();
  }
}
