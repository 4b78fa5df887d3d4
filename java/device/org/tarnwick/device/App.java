package org.tarnwick.device;

/**
 * One installed application, as the installation proxy reports it.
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
 * @param type {@code System} or {@code User} (the device's {@code ApplicationType}); empty when
 *     the device gives none
 * @param staticDiskUsage bytes of the application itself; 0 when the device gives none
 * @param dynamicDiskUsage bytes of its documents and data; 0 when the device gives none
 */
public record App(
    String bundleId, String displayName, String type, long staticDiskUsage, long dynamicDiskUsage) {}
