package org.tarnwick.cli;

import java.time.Instant;
import java.util.Base64;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;
import picocli.CommandLine.Parameters;

@Command(
    name = "info",
    description =
        "Prints a lockdown property domain of a device, the default domain when none is named.",
    mixinStandardHelpOptions = true)
final class InfoCommand implements Callable<Integer> {
  @Parameters(index = "0", arity = "0..1", paramLabel = Tarnwick.DEVICE,
      description = DeviceChoice.DESCRIPTION)
  String udid;

  @Parameters(index = "1", arity = "0..1", paramLabel = "DOMAIN",
      description = "A domain, such as com.apple.mobile.battery; alone, the device is left out.")
  String domain;

  @Option(names = "--json", description = "Print a JSON object.")
  boolean json;

  @Override
  public Integer call() throws DeviceLink.Failure, DeviceChoice.Unclear {
    // A lone domain, its device left out: domains are Apple's reverse-DNS names, devices' are not.
    if (domain == null && udid != null && udid.startsWith("com.apple.")) {
      domain = udid;
      udid = null;
    }
    udid = Tarnwick.device(udid);
    Map<String, Object> properties = Tarnwick.link().properties(udid, domain);
    if (json) {
      Json.print(Json.of(properties));
    } else {
      StringBuilder out = new StringBuilder();
      print(properties, 0, out);
      System.out.print(out);
    }
    return 0;
  }

  /** Indented "Key: value" lines, the way people read device values. */
  static void print(Object node, int depth, StringBuilder out) {
    if (node instanceof Map<?, ?> map) {
      map.forEach((key, value) -> entry(Printable.of(key) + ":", value, depth, out));
    } else if (node instanceof List<?> list) {
      list.forEach(item -> entry("-", item, depth, out));
    }
  }

  private static void entry(String label, Object value, int depth, StringBuilder out) {
    out.append("  ".repeat(depth)).append(label);
    if (value instanceof Map<?, ?> || value instanceof List<?>) {
      out.append('\n');
      print(value, depth + 1, out);
    } else {
      out.append(' ').append(Printable.of(scalar(value))).append('\n');
    }
  }

  private static String scalar(Object value) {
    if (value instanceof byte[] bytes) {
      return Base64.getEncoder().encodeToString(bytes);
    }
    if (value instanceof Instant instant) {
      return instant.toString();
    }
    return String.valueOf(value);
  }
}
