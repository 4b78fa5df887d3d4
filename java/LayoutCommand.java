import com.dd.plist.NSArray;
import com.dd.plist.NSDictionary;
import com.dd.plist.NSObject;
import com.dd.plist.NSString;
import com.dd.plist.PropertyListParser;
import java.nio.charset.StandardCharsets;

/** {@code tarnwick layout UDID}: the home screen, the dock and every page, folders indented. */
final class LayoutCommand {
  private LayoutCommand() {}

  static final String USAGE = "  layout UDID            home-screen layout: dock, pages, folders";

  static int run(String[] args) {
    if (args.length != 2) {
      return Tarnwick.usage();
    }
    String udid = args[1];
    String layout = DeviceBattery.getAppLayout(udid);
    if (layout == null) {
      return Tarnwick.fail(
          "no home-screen layout from device "
              + udid
              + " (not attached, or its SpringBoard services did not answer)");
    }
    try {
      NSObject root = PropertyListParser.parse(layout.getBytes(StandardCharsets.UTF_8));
      if (!(root instanceof NSArray)) {
        return Tarnwick.fail("the home-screen layout of device " + udid + " is no list of pages");
      }
      System.out.print(listing((NSArray) root));
      return 0;
    } catch (Exception e) {
      return Tarnwick.fail("device " + udid + " sent an unreadable home-screen layout: " + e);
    }
  }

  /** The dock first (the device lists it first), then the pages, each icon on a line. */
  static String listing(NSArray pages) {
    StringBuilder out = new StringBuilder();
    NSObject[] lists = pages.getArray();
    for (int i = 0; i < lists.length; i++) {
      out.append(i == 0 ? "Dock" : "Page " + i).append(":\n");
      icons(lists[i], 1, out);
    }
    return out.toString();
  }

  private static void icons(NSObject list, int depth, StringBuilder out) {
    if (!(list instanceof NSArray)) {
      return;
    }
    for (NSObject item : ((NSArray) list).getArray()) {
      if (!(item instanceof NSDictionary)) {
        continue;
      }
      NSDictionary icon = (NSDictionary) item;
      String indent = "  ".repeat(depth);
      String name = text(icon, "displayName");
      if (icon.containsKey("iconLists")) {
        out.append(indent).append(name).append("/ (folder)\n");
        NSObject folderPages = icon.get("iconLists");
        if (folderPages instanceof NSArray) {
          for (NSObject page : ((NSArray) folderPages).getArray()) {
            icons(page, depth + 1, out);
          }
        }
      } else if (icon.containsKey("webClipURL")) {
        String url = text(icon, "webClipURL");
        out.append(indent).append(name).append(" (web clip ").append(url).append(")\n");
      } else {
        String bundle = text(icon, "bundleIdentifier");
        if (bundle.isEmpty()) {
          bundle = text(icon, "displayIdentifier");
        }
        out.append(indent).append(name).append(" (").append(bundle).append(")\n");
      }
    }
  }

  private static String text(NSDictionary dict, String key) {
    NSObject value = dict.get(key);
    return value instanceof NSString ? ((NSString) value).getContent() : "";
  }
}
