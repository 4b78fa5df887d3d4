package org.tarnwick.device;

import java.util.Objects;

/**
 * A device that came or went, as {@link Devices#watch} tells its listener. A device attached both
 * by USB and over the network is two devices here, one for each connection. Immutable, safe to
 * hand to another thread.
 *
 * @param kind whether the device came or went
 * @param udid the device's UDID
 * @param connection how usbmuxd reaches it
 */
public record DeviceEvent(Kind kind, String udid, Connection connection) {
  /** Whether the device came or went. */
  public enum Kind {
    /** The device is attached: plugged in, present when the watch started, or back again. */
    ATTACHED,
    /** The device is gone: pulled out, or no longer there when usbmuxd was reached again. */
    DETACHED
  }

  /** How usbmuxd reaches the device. */
  public enum Connection {
    /** A USB cable. */
    USB,
    /** The network (Wi-Fi sync). */
    NETWORK
  }

  /**
   * Checks that no component is null.
   *
   * @param kind whether the device came or went
   * @param udid the device's UDID
   * @param connection how usbmuxd reaches it
   */
  public DeviceEvent {
    Objects.requireNonNull(kind, "kind");
    Objects.requireNonNull(udid, "udid");
    Objects.requireNonNull(connection, "connection");
  }
}
