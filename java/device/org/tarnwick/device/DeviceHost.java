package org.tarnwick.device;

import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.Objects;
import java.util.function.Consumer;

/**
 * A machine whose devices the calls reach: this process's usbmuxd ({@link #local()}), or the
 * usbmuxd of another host, at an address in the form {@code USBMUXD_SOCKET_ADDRESS} takes ({@link
 * #at}). Each call of a host's {@link Device} or {@link DeviceSession} runs in a worker process
 * that reaches that host's usbmuxd and no other, so one VM may use many hosts at once, from any
 * number of threads. A {@code DeviceHost} is immutable; two are equal when their addresses are.
 *
 * <p>Another host's devices need the worker isolation: in the in-process mode ({@code
 * tarnwick.isolation=off}) the device stack reads usbmuxd's address from the process's
 * environment, which every thread shares, so each call for a host other than {@link #local()}
 * throws {@link UsbmuxdException} there, naming the host, and touches no device.
 *
 * <p>A host shares its devices by relaying its usbmuxd socket over TCP, for example with {@code
 * socat TCP-LISTEN:27015,reuseaddr,fork UNIX-CONNECT:/var/run/usbmuxd}. usbmuxd's protocol carries
 * the devices' pair records in the clear: relay it only on a trusted network, or through a tunnel
 * such as {@code ssh -L 27015:localhost:27015 lab-host}.
 *
 * <pre>{@code
 * DeviceHost lab = DeviceHost.at("lab-host:27015");
 * for (String udid : lab.udids()) {
 *   System.out.println(udid + ": " + lab.device(udid).info().name().orElse("?"));
 * }
 * }</pre>
 */
public final class DeviceHost {
  private static final DeviceHost LOCAL = new DeviceHost(null);
  private static final String UNIX = "UNIX:";
  // sun_path holds 108 bytes with the terminating zero.
  private static final int MOST_PATH_BYTES = 107;
  private static final int MOST_NAME_LENGTH = 253;
  private static final int MOST_LABEL_LENGTH = 63;
  private static final int MOST_PORT = 65535;

  private final String address;

  private DeviceHost(String address) {
    this.address = address;
  }

  /**
   * This process's usbmuxd: the one {@code USBMUXD_SOCKET_ADDRESS} names, else the system's
   * socket, as every call reached before hosts.
   *
   * @return the local host
   */
  public static DeviceHost local() {
    return LOCAL;
  }

  /**
   * The usbmuxd at an address, written as {@code USBMUXD_SOCKET_ADDRESS} takes it: {@code
   * "UNIX:/path/to/socket"} (an absolute path of at most 107 bytes), or {@code "host:port"} with a
   * host name or IPv4 address, or an IPv6 address in brackets ({@code "[fd00::5]:27015"}), and a
   * port from 1 to 65535. Nothing is connected until a call.
   *
   * @param address where the host's usbmuxd listens
   * @return the host at that address
   * @throws IllegalArgumentException when the address is not of those forms, or holds a control
   *     character
   */
  public static DeviceHost at(String address) {
    Objects.requireNonNull(address, "address");
    String problem = problemOf(address);
    if (problem != null) {
      throw new IllegalArgumentException("Not a usbmuxd address, " + problem + ": \""
          + printable(address) + "\" (write UNIX:/path/to/socket or host:port)");
    }
    return new DeviceHost(address);
  }

  /**
   * The UDIDs of the devices attached to this host, in its usbmuxd's order.
   *
   * @return the UDIDs; empty when none is attached
   * @throws UsbmuxdException when the host's usbmuxd cannot be reached, or the in-process mode
   *     cannot reach another host
   * @throws ServiceException when the call's worker process fails
   * @throws DeviceTimeoutException when usbmuxd sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public List<String> udids() throws DeviceException, InterruptedException {
    Console.Outcome<String[]> answer =
        Console.call(this, "deviceUdids", null, Natives::deviceUdids);
    if (answer.value() == null) {
      throw Failures.of(null, answer.failure(), new Failures.Fallback("usbmuxd",
          "usbmuxd gave no device list."));
    }
    return List.of(answer.value());
  }

  /**
   * The device with this UDID on this host; nothing is asked of the device until a method is
   * called.
   *
   * @param udid the device's UDID
   * @return the device
   */
  public Device device(String udid) {
    return new Device(this, Objects.requireNonNull(udid, "udid"));
  }

  /**
   * Watches this host's devices as they come and go: the listener is told first of each device
   * attached now, then of every device plugged in or pulled out, on a thread of the library's,
   * until the watch is closed (see {@link DeviceWatch}). The watch's worker reaches this host's
   * usbmuxd and no other. In the in-process mode only {@link #local()} can be watched: a watch of
   * another host logs one record and stops.
   *
   * @param listener told of each {@link DeviceEvent}, one at a time and in order
   * @return the running watch, to be closed when no longer needed
   */
  public DeviceWatch watch(Consumer<DeviceEvent> listener) {
    return DeviceWatch.start(address, listener);
  }

  /** The address the calls name, null for the process's own usbmuxd. */
  String usbmuxdAddress() {
    return address;
  }

  @Override
  public boolean equals(Object other) {
    return other instanceof DeviceHost host && Objects.equals(address, host.address);
  }

  @Override
  public int hashCode() {
    return Objects.hashCode(address);
  }

  /**
   * The host's address as given to {@link #at}, or {@code "local"} for {@link #local()}.
   *
   * @return the address
   */
  @Override
  public String toString() {
    return address == null ? "local" : address;
  }

  // The forms libusbmuxd reads, and only those: any other text would make it fall back to its own
  // socket or read a host of its own choosing. The library checks the same again.
  private static String problemOf(String address) {
    if (address.isEmpty()) {
      return "it is empty";
    }
    if (address.codePoints().anyMatch(DeviceHost::isControl) || hasLoneSurrogate(address)) {
      return "it holds a control character";
    }
    if (!address.startsWith(UNIX)) {
      return tcpProblem(address);
    }
    String path = address.substring(UNIX.length());
    if (!path.startsWith("/")) {
      return "its socket path is not absolute";
    }
    if (path.getBytes(StandardCharsets.UTF_8).length > MOST_PATH_BYTES) {
      return "its socket path is longer than " + MOST_PATH_BYTES + " bytes";
    }
    return null;
  }

  private static String tcpProblem(String address) {
    int colon = address.lastIndexOf(':');
    if (colon < 0) {
      return "it is neither UNIX:/path nor host:port";
    }
    if (portOf(address.substring(colon + 1)) == 0) {
      return "its port is not a number from 1 to 65535";
    }
    String host = address.substring(0, colon);
    if (host.startsWith("[")) {
      return host.length() > 2 && host.endsWith("]") && isIpv6(host.substring(1, host.length() - 1))
          ? null : "its host in brackets is not an IPv6 address";
    }
    if (host.indexOf(':') >= 0) {
      return "an IPv6 address needs brackets, as in [::1]:27015";
    }
    return isName(host) ? null : "its host is not a host name or an IPv4 address";
  }

  private static int portOf(String digits) {
    if (digits.isEmpty() || digits.length() > 5 || !digits.chars().allMatch(DeviceHost::isDigit)) {
      return 0;
    }
    int port = Integer.parseInt(digits);
    return port <= MOST_PORT ? port : 0;
  }

  private static boolean isName(String name) {
    if (name.isEmpty() || name.length() > MOST_NAME_LENGTH) {
      return false;
    }
    for (String label : name.split("\\.", -1)) {
      if (label.isEmpty() || label.length() > MOST_LABEL_LENGTH || label.startsWith("-")
          || label.endsWith("-")
          || !label.chars().allMatch(c -> isDigit(c) || isAsciiLetter(c) || c == '-')) {
        return false;
      }
    }
    return true;
  }

  // The text forms inet_pton(AF_INET6) reads: eight groups of up to four hex digits, one "::" for
  // a run of zero groups, and an IPv4 address in place of the last two.
  private static boolean isIpv6(String text) {
    int gap = text.indexOf("::");
    if (gap >= 0 && text.indexOf("::", gap + 1) >= 0) {
      return false;
    }
    String head = gap >= 0 ? text.substring(0, gap) : text;
    String tail = gap >= 0 ? text.substring(gap + 2) : "";
    int[] groups = {0};
    boolean[] ipv4 = {false};
    if (!groupsOf(head, groups, ipv4, gap < 0) || (ipv4[0] && gap >= 0)
        || !groupsOf(tail, groups, ipv4, true)) {
      return false;
    }
    return gap >= 0 ? groups[0] <= 7 : groups[0] == 8;
  }

  private static boolean groupsOf(String part, int[] groups, boolean[] ipv4, boolean last) {
    if (part.isEmpty()) {
      return true;
    }
    String[] fields = part.split(":", -1);
    for (int i = 0; i < fields.length; i++) {
      String field = fields[i];
      if (last && i == fields.length - 1 && field.indexOf('.') >= 0) {
        if (!isIpv4(field)) {
          return false;
        }
        ipv4[0] = true;
        groups[0] += 2;
      } else if (field.isEmpty() || field.length() > 4
          || !field.chars().allMatch(c -> Character.digit(c, 16) >= 0 && c < 0x80)) {
        return false;
      } else {
        groups[0]++;
      }
    }
    return true;
  }

  private static boolean isIpv4(String text) {
    String[] parts = text.split("\\.", -1);
    if (parts.length != 4) {
      return false;
    }
    for (String part : parts) {
      if (part.isEmpty() || part.length() > 3 || !part.chars().allMatch(DeviceHost::isDigit)
          || Integer.parseInt(part) > 255) {
        return false;
      }
    }
    return true;
  }

  private static boolean isDigit(int c) {
    return c >= '0' && c <= '9';
  }

  private static boolean isAsciiLetter(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }

  private static boolean isControl(int c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
  }

  private static boolean hasLoneSurrogate(String text) {
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      if (Character.isHighSurrogate(c) && i + 1 < text.length()
          && Character.isLowSurrogate(text.charAt(i + 1))) {
        i++;
      } else if (Character.isSurrogate(c)) {
        return true;
      }
    }
    return false;
  }

  // The address as the message shows it: control characters escaped, so that it stays one line.
  private static String printable(String text) {
    StringBuilder shown = new StringBuilder();
    text.codePoints().forEach(c -> {
      if (isControl(c) || Character.isSurrogate((char) c)) {
        shown.append(String.format("\\u%04x", c));
      } else {
        shown.appendCodePoint(c);
      }
    });
    return shown.toString();
  }
}
