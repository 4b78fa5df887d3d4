import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * A squarified treemap of the media tree as SVG: every directory a rectangle whose area is its
 * total, its subdirectories inside it, the files directly in it as one lighter block. Hovering
 * shows each path and size.
 */
final class Treemap {
  private Treemap() {}

  private static final double WIDTH = 960;
  private static final double HEIGHT = 600;
  private static final double TITLE = 28;
  private static final double LABEL = 15;
  private static final double PAD = 2;

  /** One rectangle to fill: a directory, or the files of one (directory null). */
  private static final class Item {
    final MediaCommands.Directory directory;
    final String path;
    final long size;
    double x;
    double y;
    double w;
    double h;

    Item(MediaCommands.Directory directory, String path, long size) {
      this.directory = directory;
      this.path = path;
      this.size = size;
    }
  }

  static String svg(MediaCommands.Directory root) {
    StringBuilder out = new StringBuilder();
    out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
        .append(
            String.format(
                Locale.ROOT,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\""
                    + " viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"11\">\n",
                WIDTH,
                HEIGHT,
                WIDTH,
                HEIGHT))
        .append("<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n")
        .append("<text x=\"4\" y=\"19\" font-size=\"15\">Media tree: ")
        .append(escape(MediaCommands.human(root.size)))
        .append("</text>\n");
    Item whole = new Item(root, "/", root.size);
    place(whole, 0, TITLE, WIDTH, HEIGHT - TITLE);
    draw(whole, 0, out);
    return out.append("</svg>\n").toString();
  }

  private static void place(Item item, double x, double y, double w, double h) {
    item.x = x;
    item.y = y;
    item.w = w;
    item.h = h;
  }

  private static void draw(Item item, int depth, StringBuilder out) {
    if (item.w < 1 || item.h < 1) {
      return;
    }
    boolean files = item.directory == null;
    String fill = files ? color(depth, 88) : color(depth, 70);
    out.append(
            String.format(
                Locale.ROOT,
                "<g><title>%s%s: %s</title><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\""
                    + " height=\"%.1f\" fill=\"%s\" stroke=\"#ffffff\"/>",
                escape(item.path),
                files ? " (files)" : "",
                escape(MediaCommands.human(item.size)),
                item.x,
                item.y,
                item.w,
                item.h,
                fill))
        .append(label(item, files))
        .append("</g>\n");
    if (files || item.w < 4 * PAD || item.h < LABEL + 2 * PAD) {
      return;
    }
    List<Item> inside = new ArrayList<>();
    for (MediaCommands.Directory child : item.directory.children) {
      if (child.size > 0) {
        inside.add(new Item(child, child.path, child.size));
      }
    }
    long rest = item.directory.ownAndFiles();
    if (rest > 0) {
      inside.add(new Item(null, item.path, rest));
    }
    inside.sort((a, b) -> Long.compare(b.size, a.size));
    squarify(
        inside,
        item.x + PAD,
        item.y + LABEL,
        item.w - 2 * PAD,
        item.h - LABEL - PAD,
        Math.max(item.size, 1));
    for (Item child : inside) {
      draw(child, depth + 1, out);
    }
  }

  private static String label(Item item, boolean files) {
    String name = files ? "files" : item.directory.name();
    if (item.w < 7 * Math.min(name.length(), 4) || item.h < LABEL) {
      return "";
    }
    int fits = (int) ((item.w - 6) / 6.5);
    String sized = name + "  " + MediaCommands.human(item.size);
    if (sized.length() <= fits) {
      name = sized;
    }
    String text = name.length() > fits ? name.substring(0, Math.max(fits - 1, 1)) + "…" : name;
    return String.format(
        Locale.ROOT,
        "<text x=\"%.1f\" y=\"%.1f\">%s</text>",
        item.x + 3,
        item.y + 11,
        escape(text));
  }

  /** Bruls, Huizing and van Wijk's squarified layout of items (largest first) over a rectangle. */
  private static void squarify(List<Item> items, double x, double y, double w, double h, long total) {
    if (w <= 0 || h <= 0) {
      return;
    }
    double scale = w * h / total;
    int start = 0;
    while (start < items.size()) {
      double shorter = Math.min(w, h);
      int end = start + 1;
      double rowArea = items.get(start).size * scale;
      while (end < items.size()) {
        double next = items.get(end).size * scale;
        if (worst(items, start, end + 1, rowArea + next, shorter, scale)
            > worst(items, start, end, rowArea, shorter, scale)) {
          break;
        }
        rowArea += next;
        ++end;
      }
      double thickness = rowArea / shorter;
      double offset = 0;
      for (int i = start; i < end; ++i) {
        double length = items.get(i).size * scale / thickness;
        if (w >= h) {
          place(items.get(i), x, y + offset, thickness, length);
        } else {
          place(items.get(i), x + offset, y, length, thickness);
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

  /** The worst aspect ratio of a row of items laid along a side of the given length. */
  private static double worst(
      List<Item> items, int start, int end, double rowArea, double side, double scale) {
    double largest = items.get(start).size * scale;
    double smallest = items.get(end - 1).size * scale;
    double sideSquared = side * side;
    double areaSquared = rowArea * rowArea;
    return Math.max(sideSquared * largest / areaSquared, areaSquared / (sideSquared * smallest));
  }

  private static String color(int depth, int lightness) {
    return String.format(Locale.ROOT, "hsl(%d,55%%,%d%%)", (205 + depth * 47) % 360, lightness);
  }

  private static String escape(String text) {
    StringBuilder out = new StringBuilder();
    for (char c : text.toCharArray()) {
      switch (c) {
        case '&':
          out.append("&amp;");
          break;
        case '<':
          out.append("&lt;");
          break;
        case '>':
          out.append("&gt;");
          break;
        case '"':
          out.append("&quot;");
          break;
        default:
          // XML 1.0 has no place for most control characters; device names may hold them.
          out.append(c < 0x20 && c != '\t' ? '\uFFFD' : c);
      }
    }
    return out.toString();
  }
}
