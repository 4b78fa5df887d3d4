package org.tarnwick.device;

import java.util.List;

/**
 * A directory of the device's media tree with the bytes under it, and its subdirectories.
 *
 * <pre>{@code
 * MediaUsage root = device.mediaUsage();
 * for (MediaUsage child : root.children()) {
 *   System.out.println(child.path() + ": " + child.bytes());
 * }
 * }</pre>
 *
 * @param path the path on the device, "" for the root of the media tree, such as {@code /DCIM}
 * @param bytes the total size of the directory and everything under it
 * @param children the subdirectories, in the device's order
 */
public record MediaUsage(String path, long bytes, List<MediaUsage> children) {
  /** Copies the children, so that the tree cannot change after it is made. */
  public MediaUsage {
    children = List.copyOf(children);
  }
}
