package org.tarnwick.device;

import java.util.List;
import java.util.Objects;
import java.util.function.Consumer;

/**
 * The entry point: the attached devices, and a {@link Device} for a UDID, on this process's usbmuxd
 * (shorthand for those of {@link DeviceHost#local()}; {@link DeviceHost#at} reaches the devices of
 * another host). Its methods are safe to call from any thread.
 *
 * <pre>{@code
 * import org.tarnwick.device.*;
 *
 * for (String udid : Devices.udids()) {
 *   Device device = Devices.device(udid);
 *   System.out.println(udid + ": " + device.properties().get("DeviceName"));
 * }
 * }</pre>
 *
 * The native library loads on first use: from the path in the system property {@code
 * org.tarnwick.device.library}, else by {@code System.loadLibrary("tarnwickdevice")} (the Debian
 * package's copy), else the copy inside this jar, unpacked into a folder that only this user and
 * root can change: the user's cache folder, in a folder named by the SHA-256 of the jar's native
 * files, or else a private folder of this VM that goes when the VM exits.
 */
public final class Devices {
  private Devices() {}

  /**
   * The UDIDs of the attached devices, in usbmuxd's order.
   *
   * @return the UDIDs; empty when none is attached
   * @throws UsbmuxdException when usbmuxd cannot be reached
   * @throws ServiceException when the call's worker process fails
   * @throws DeviceTimeoutException when usbmuxd sends nothing for the deadline
   * @throws DeviceException for any of the above
   * @throws InterruptedException when the calling thread is interrupted
   */
  public static List<String> udids() throws DeviceException, InterruptedException {
    return DeviceHost.local().udids();
  }

  /**
   * Watches the devices that come and go: the listener is told first of each device attached
   * now, then of every device plugged in or pulled out, on a thread of the library's, until the
   * watch is closed (see {@link DeviceWatch}). usbmuxd not running yet is no failure: the watch
   * reaches it once it runs.
   *
   * <pre>{@code
   * DeviceWatch watch = Devices.watch(event ->
   *     System.out.println(event.kind() + " " + event.udid() + " " + event.connection()));
   * }</pre>
   *
   * @param listener told of each {@link DeviceEvent}, one at a time and in order
   * @return the running watch, to be closed when no longer needed
   */
  public static DeviceWatch watch(Consumer<DeviceEvent> listener) {
    return DeviceHost.local().watch(listener);
  }

  /**
   * What confines the worker processes in which the library runs the device stack, for example
   * {@code "no_new_privs, landlock ABI 6 (signals scoped), seccomp (terminal input)"}: the layers
   * this kernel offers, or that there is no worker in the in-process mode.
   *
   * @return the layers, as one line of text
   */
  public static String workerConfinement() {
    Natives.require();
    return Natives.workerConfinement();
  }

  /**
   * The device with this UDID; nothing is asked of the device until a method is called.
   *
   * @param udid the device's UDID
   * @return the device, on {@link DeviceHost#local()}
   */
  public static Device device(String udid) {
    return DeviceHost.local().device(udid);
  }
}
