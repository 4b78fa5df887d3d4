package org.tarnwick.device;

import java.util.List;

/**
 * A directory of the device's media tree with the bytes under it, its subdirectories and the
 * files directly in it. Immutable (the lists are copies that cannot be changed), and safe to share
 * between threads.
 *
 * <pre>{@code
 * MediaUsage root = device.mediaUsage();
 * for (MediaUsage child : root.children()) {
 *   System.out.println(child.path() + ": " + child.bytes());
 * }
 * for (MediaFile file : root.files()) {
 *   System.out.println(file.path() + ": " + file.bytes());
 * }
 * }</pre>
 *
 * <p>{@code bytes} is the directory's own size (as the device gives it for the directory itself)
 * plus its files and its subdirectories' totals.
 *
 * @param path the path on the device, "" for the root of the media tree, such as {@code /DCIM}
 * @param bytes the total size of the directory and everything under it, in bytes
 * @param children the subdirectories, in the device's order
 * @param files the files directly in the directory, in the device's order
 */
public record MediaUsage(String path, long bytes, List<MediaUsage> children,
    List<MediaFile> files) {
  /**
   * Copies the children and the files, so that the tree cannot change after it is made.
   *
   * @param path the path on the device, "" for the root
   * @param bytes the total size of the directory and everything under it, in bytes
   * @param children the subdirectories
   * @param files the files directly in the directory
   */
  public MediaUsage {
    children = List.copyOf(children);
    files = List.copyOf(files);
  }

  /**
   * A directory without files, as the record was made before it had them.
   *
   * @param path the path on the device
   * @param bytes the total size of the directory and everything under it, in bytes
   * @param children the subdirectories
   */
  public MediaUsage(String path, long bytes, List<MediaUsage> children) {
    this(path, bytes, children, List.of());
  }
}
