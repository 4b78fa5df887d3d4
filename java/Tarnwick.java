import com.dd.plist.NSArray;
import com.dd.plist.NSData;
import com.dd.plist.NSDate;
import com.dd.plist.NSDictionary;
import com.dd.plist.NSNumber;
import com.dd.plist.NSObject;
import com.dd.plist.NSString;
import com.dd.plist.PropertyListParser;
import java.io.IOException;
import java.net.JarURLConnection;
import java.net.URLConnection;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.jar.Attributes;

/** The {@code tarnwick} command-line program: each command exercises one capability. */
public final class Tarnwick {
  private Tarnwick() {}

  private static final String USAGE =
      String.join(
          "\n",
          "usage: tarnwick COMMAND [ARGS]",
          "  list                   UDIDs of the attached devices",
          "  info UDID [DOMAIN]     a lockdown property domain (the default domain when omitted)",
          BatteryCommand.USAGE,
          AppsCommand.USAGE,
          IconCommand.USAGE,
          LayoutCommand.USAGE,
          "  du UDID [--total]      media directory sizes, largest first (or the total)",
          "  du UDID --svg FILE     the media tree as a treemap picture (SVG)",
          "  rm UDID PATH [--yes]   remove a media path and everything below it",
          "  --help                 this text");

  public static void main(String[] args) {
    System.exit(run(args));
  }

  /** tarnwick --version: the version the build wrote into the jar, which the library shares. */
  private static int version() {
    System.out.println("tarnwick " + jarVersion());
    return 0;
  }

  private static String jarVersion() {
    try {
      URLConnection source = Tarnwick.class.getResource("Tarnwick.class").openConnection();
      if (source instanceof JarURLConnection) {
        Attributes manifest = ((JarURLConnection) source).getMainAttributes();
        String version = manifest == null ? null : manifest.getValue("Implementation-Version");
        if (version != null) {
          return version;
        }
      }
    } catch (IOException e) {
      // Not loaded from a readable jar: no version to give.
    }
    return "(unknown version)";
  }

  static int run(String[] args) {
    if (args.length == 0) {
      return usage();
    }
    switch (args[0]) {
      case "--version":
        return args.length == 1 ? version() : usage();
      case "list":
        return args.length == 1 ? list() : usage();
      case "info":
        return args.length == 2 || args.length == 3
            ? info(args[1], args.length == 3 ? args[2] : null)
            : usage();
      case "du":
        return args.length >= 2 ? orUsage(MediaCommands.du(args[1], rest(args, 2))) : usage();
      case "rm":
        return rm(args);
      case "battery":
        return BatteryCommand.run(args);
      case "apps":
        return AppsCommand.run(args);
      case "icon":
        return IconCommand.run(args);
      case "layout":
        return LayoutCommand.run(args);
      case "--help":
      case "-h":
        System.out.println(USAGE);
        return 0;
      default:
        return usage();
    }
  }

  private static List<String> rest(String[] args, int from) {
    return Arrays.asList(args).subList(from, args.length);
  }

  private static int orUsage(int code) {
    return code < 0 ? usage() : code;
  }

  private static int rm(String[] args) {
    boolean yes = args.length == 4 && args[3].equals("--yes");
    if (args.length != 3 && !yes) {
      return usage();
    }
    return MediaCommands.rm(args[1], args[2], yes, MediaCommands.standardInput());
  }

  /** Misuse: the usage on standard error, exit code 2. */
  static int usage() {
    System.err.println(USAGE);
    return 2;
  }

  /** A failed command: one line naming what failed, exit code 1. */
  static int fail(String what) {
    System.err.println("tarnwick: " + what);
    return 1;
  }

  private static int list() {
    String[] udids = DeviceBattery.getDeviceUDIDs();
    if (udids == null) {
      System.err.println("tarnwick: the device list could not be read");
      return 1;
    }
    System.out.println(udids.length + " device(s) attached");
    for (String udid : udids) {
      System.out.println(udid);
    }
    return 0;
  }

  private static int info(String udid, String domain) {
    byte[] bytes = DeviceBattery.getDeviceInfoForDomain(udid, domain);
    if (bytes == null) {
      return fail(
          "could not read "
              + (domain == null ? "the default domain" : "domain " + domain)
              + " of device "
              + udid
              + " (not attached, lockdown refused, or the domain was refused)");
    }
    try {
      StringBuilder out = new StringBuilder();
      print(PropertyListParser.parse(bytes), 0, out);
      System.out.print(out);
      return 0;
    } catch (Exception e) {
      System.err.println("tarnwick: the device sent an unreadable property list: " + e);
      return 1;
    }
  }

  /** Prints a property list as indented "Key: value" lines, the way people read device values. */
  static void print(NSObject node, int depth, StringBuilder out) {
    if (node instanceof NSDictionary) {
      for (Map.Entry<String, NSObject> entry : ((NSDictionary) node).entrySet()) {
        printEntry(entry.getKey() + ":", entry.getValue(), depth, out);
      }
    } else if (node instanceof NSArray) {
      for (NSObject item : ((NSArray) node).getArray()) {
        printEntry("-", item, depth, out);
      }
    } else {
      out.append(indent(depth)).append(scalar(node)).append('\n');
    }
  }

  private static void printEntry(String label, NSObject value, int depth, StringBuilder out) {
    out.append(indent(depth)).append(label);
    if (value instanceof NSDictionary || value instanceof NSArray) {
      out.append('\n');
      print(value, depth + 1, out);
    } else {
      out.append(' ').append(scalar(value)).append('\n');
    }
  }

  private static String scalar(NSObject node) {
    if (node instanceof NSData) {
      return ((NSData) node).getBase64EncodedData();
    }
    if (node instanceof NSString) {
      return ((NSString) node).getContent();
    }
    if (node instanceof NSNumber || node instanceof NSDate) {
      return node.toString();
    }
    return String.valueOf(node);
  }

  private static String indent(int depth) {
    return "  ".repeat(depth);
  }
}
