package org.tarnwick.cli;

import java.io.IOException;
import java.net.SocketAddress;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;

/** Where the device stack looks for usbmuxd, and why it cannot be reached there. */
final class Usbmuxd {
  private Usbmuxd() {}

  // libusbmuxd's own default and variable: UNIX:path or host:port.
  private static final String DEFAULT_SOCKET = "/var/run/usbmuxd";
  private static final String VARIABLE = "USBMUXD_SOCKET_ADDRESS";

  /** The line for a device list that could not be read. */
  static String unreachable() {
    String address = System.getenv(VARIABLE);
    if (address == null || address.isEmpty()) {
      return "cannot reach usbmuxd at " + DEFAULT_SOCKET + ": " + problem(Path.of(DEFAULT_SOCKET));
    }
    if (address.startsWith("UNIX:")) {
      Path socket = Path.of(address.substring("UNIX:".length()));
      return "cannot reach usbmuxd at " + socket + " (" + VARIABLE + "): " + problem(socket);
    }
    return "cannot reach usbmuxd at " + address + " (" + VARIABLE + ")";
  }

  private static String problem(Path socket) {
    if (!Files.exists(socket)) {
      return "no such socket (is usbmuxd running?)";
    }
    if (!Files.isReadable(socket) || !Files.isWritable(socket)) {
      return "permission denied";
    }
    SocketAddress address = UnixDomainSocketAddress.of(socket);
    try (SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX)) {
      channel.connect(address);
      return "it accepts connections but gave no device list";
    } catch (IOException e) {
      String reason = e.getMessage();
      return reason == null ? "connection refused" : reason.toLowerCase(java.util.Locale.ROOT);
    }
  }
}
