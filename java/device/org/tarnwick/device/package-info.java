/**
 * Apple mobile devices attached to this computer, through libtarnwickdevice: the device list,
 * lockdown properties, a battery report with a health figure true on every system version, the
 * installed applications, their icons, the home-screen layout, the media tree's usage, removal of
 * media paths and the diagnostic archives.
 *
 * <pre>{@code
 * for (String udid : Devices.udids()) {
 *   try (DeviceSession session = Devices.device(udid).open()) {
 *     System.out.println(session.properties().get("DeviceName") + ": "
 *         + session.battery().healthPercent().orElse(Double.NaN) + " % health, "
 *         + session.apps().size() + " applications");
 *   } catch (DeviceNotFoundException e) {
 *     System.out.println(udid + " went away");
 *   }
 * }
 * }</pre>
 *
 * <p>Every call is synchronous and writes nothing to standard output or standard error, in either
 * mode; the library's console lines go to {@code System.getLogger("org.tarnwick.device")} at
 * DEBUG. Failures are the checked exceptions under {@link org.tarnwick.device.DeviceException},
 * their cause as data; host-side problems are {@code java.nio.file} exceptions. Every blocking call
 * ends with {@link InterruptedException} when its thread is interrupted.
 *
 * <h2>Other hosts</h2>
 *
 * {@link org.tarnwick.device.Devices} reaches this process's usbmuxd; {@link
 * org.tarnwick.device.DeviceHost#at} reaches the usbmuxd of another machine, relayed over TCP, and
 * its devices. Each call runs in a worker process that reaches its own host's usbmuxd and no
 * other, so calls to many hosts may run at once from any threads. The in-process mode reaches
 * only this process's usbmuxd.
 *
 * <h2>Threads</h2>
 *
 * The results (records such as {@link org.tarnwick.device.BatteryReport} and {@link
 * org.tarnwick.device.MediaUsage}) are immutable and safe to share between threads. {@link
 * org.tarnwick.device.Device} is immutable too, and its calls from several threads at once are
 * independent; a {@link org.tarnwick.device.DeviceSession} may be shared and serves one call at a
 * time. Listener callbacks run on the calling thread, during the call.
 *
 * <h2>Loading</h2>
 *
 * The library loads on the first call: from the path in the system property {@code
 * org.tarnwick.device.library} when it is set (that library or none), else by {@code
 * System.loadLibrary("tarnwickdevice")}, else from the copy inside this module's jar, which works
 * on the class path, on the module path and in an image made by {@code jlink} or {@code jpackage}.
 * The library must be of the jar's build (the same version and worker protocol). When no place
 * gives one, every call throws an {@link UnsatisfiedLinkError} that names each place tried and
 * why it failed, such as
 *
 * <pre>
 * libtarnwickdevice.so could not be loaded; tried system property org.tarnwick.device.library: not
 * set; System.loadLibrary("tarnwickdevice") on java.library.path (/usr/java/packages/lib:...): no
 * tarnwickdevice in java.library.path: ...; the copy inside the jar (...): ...
 * </pre>
 */
package org.tarnwick.device;
