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
 */
package org.tarnwick.device;
