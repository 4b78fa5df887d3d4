package org.tarnwick.device;

/**
 * A file directly in a directory of the device's media tree: anything that is not a directory,
 * a link counted with its own size (links are not followed). Immutable, and safe to share between
 * threads.
 *
 * <pre>{@code
 * for (MediaFile file : device.mediaUsage().files()) {
 *   System.out.println(file.path() + ": " + file.bytes());
 * }
 * }</pre>
 *
 * @param path the path on the device, such as {@code /DCIM/100APPLE/IMG_0001.JPG}
 * @param bytes its size as the device gives it, in bytes
 */
public record MediaFile(String path, long bytes) {}
