package org.tarnwick.device;

/**
 * One installed application, as the installation proxy reports it. Immutable, and safe to share
 * between threads.
 *
 * <pre>{@code
 * for (App app : device.apps()) {
 *   System.out.println(app.displayName() + " (" + app.bundleId() + "): "
 *       + (app.staticDiskUsage() + app.dynamicDiskUsage()) + " bytes");
 * }
 * }</pre>
 *
 * @param bundleId the bundle identifier, such as {@code com.apple.mobileslideshow}
 * @param displayName the name under the icon; empty when the device gives none
 * @param type the device's {@code ApplicationType}, as it gives it: {@code "User"} for an
 *     application the user installed, {@code "System"} for one that comes with the system; empty
 *     when the device gives none. A device may give another value, which is passed on unchanged
 * @param staticDiskUsage the size of the application itself, in bytes; 0 when the device gives
 *     none
 * @param dynamicDiskUsage the size of its documents and data, in bytes; 0 when the device gives
 *     none
 */
public record App(
    String bundleId, String displayName, String type, long staticDiskUsage, long dynamicDiskUsage) {}
