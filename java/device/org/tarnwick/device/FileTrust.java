package org.tarnwick.device;

import java.io.IOException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Map;
import java.util.Set;

/**
 * Whether a path can be trusted to hold code this process runs: only the current user and root
 * may be able to change it. Every check reads the entry itself ({@code lstat}), never a link's
 * target.
 */
final class FileTrust {
  static final FileAttribute<Set<PosixFilePermission>> OWNER_ONLY_FOLDER =
      PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));
  static final FileAttribute<Set<PosixFilePermission>> OWNER_ONLY_FILE =
      PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------"));
  private static final int ROOT = 0;

  private FileTrust() {}

  /** An entry's owner and its whole st_mode (type, sticky bit, permissions). */
  record Status(int uid, int mode) {
    private static final int TYPE = 0170000;
    private static final int DIRECTORY = 0040000;
    private static final int REGULAR = 0100000;

    boolean isDirectory() {
      return (mode & TYPE) == DIRECTORY;
    }

    boolean isRegularFile() {
      return (mode & TYPE) == REGULAR;
    }

    boolean othersMayWrite() {
      return (mode & 0022) != 0;
    }

    boolean sticky() {
      return (mode & 01000) != 0;
    }

    int permissions() {
      return mode & 07777;
    }
  }

  static Status status(Path path) throws IOException {
    try {
      Map<String, Object> unix = Files.readAttributes(path, "unix:uid,mode",
          LinkOption.NOFOLLOW_LINKS);
      return new Status((Integer) unix.get("uid"), (Integer) unix.get("mode"));
    } catch (UnsupportedOperationException | IllegalArgumentException noUnixView) {
      throw new IOException("cannot read the owner of " + path + ": " + noUnixView.getMessage());
    }
  }

  /** The effective user id, which owns what this process creates. */
  static int currentUid() throws IOException {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith("Uid:")) {
        return Integer.parseInt(line.substring(4).strip().split("\\s+")[1]);
      }
    }
    throw new IOException("/proc/self/status names no Uid");
  }

  /**
   * Checks every folder from {@code real}, a path without links, up to the root: each owned by
   * root or uid and writable by no one else. With {@code stickyAllowed}, a folder that others may
   * write but whose sticky bit keeps them from renaming what is not theirs (/tmp) passes too.
   */
  static void checkPath(Path real, int uid, boolean stickyAllowed) throws IOException {
    for (Path folder = real; folder != null; folder = folder.getParent()) {
      Status status = status(folder);
      if (status.uid() != ROOT && status.uid() != uid) {
        throw new IOException(folder + " belongs to user " + status.uid());
      }
      if (status.othersMayWrite() && !(stickyAllowed && status.sticky())) {
        throw new IOException(folder + " is writable by its group or others");
      }
    }
  }

  /** The folder, made owner-only when missing; an existing one must be a folder of uid alone. */
  static void ownFolder(Path folder, int uid) throws IOException {
    try {
      Files.createDirectory(folder, OWNER_ONLY_FOLDER);
    } catch (FileAlreadyExistsException existing) {
      // Made before, by this user or another: the checks below decide.
    }
    Status status = status(folder);
    if (!status.isDirectory()) {
      throw new IOException(folder + " is not a folder (a link, or a file)");
    }
    if (status.uid() != uid || status.othersMayWrite()) {
      throw new IOException(folder + " belongs to user " + status.uid() + " with mode "
          + Integer.toOctalString(status.permissions()));
    }
  }

  /** A regular file (not a link) of uid that no one else may write. */
  static boolean isOwnFile(Path file, int uid) throws IOException {
    Status status;
    try {
      status = status(file);
    } catch (NoSuchFileException absent) {
      return false;
    }
    return status.isRegularFile() && status.uid() == uid && !status.othersMayWrite();
  }

  /** Removes a tree without following a link: a link inside goes, its target stays. */
  static void removeTree(Path top) throws IOException {
    Files.walkFileTree(top, new SimpleFileVisitor<>() {
      @Override
      public FileVisitResult visitFile(Path file, BasicFileAttributes attributes)
          throws IOException {
        Files.delete(file);
        return FileVisitResult.CONTINUE;
      }

      @Override
      public FileVisitResult postVisitDirectory(Path folder, IOException failure)
          throws IOException {
        if (failure != null) {
          throw failure;
        }
        Files.delete(folder);
        return FileVisitResult.CONTINUE;
      }
    });
  }
}
