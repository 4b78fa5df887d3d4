package org.tarnwick.device;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.System.Logger.Level;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.DigestInputStream;
import java.security.MessageDigest;
import java.util.HexFormat;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Where the jar's native files are unpacked and loaded from: a folder that only this user and
 * root can change, so that nothing another user wrote is ever loaded or started.
 *
 * <ul>
 *   <li>The user's cache, {@code <cache>/tarnwick-device/<digest>/}, where {@code <cache>} is
 *       {@code $XDG_CACHE_HOME} (else {@code ~/.cache}) and every folder of its real path belongs
 *       to the user or root and is writable by no one else. A file already there is kept only
 *       when it is a regular file of the user's with the jar's bytes.
 *   <li>Otherwise a private folder of this VM, {@code <java.io.tmpdir>/tarnwick-device-<pid>-<n>}
 *       (mode 0700 from its creation), removed when the VM exits; a later VM removes those of VMs
 *       that died.
 * </ul>
 *
 * Either way the library is at the folder's top and its worker in {@code tarnwick/} below it,
 * where the library looks for it. Files are written under a temporary name and renamed into
 * place, so a VM unpacking at the same time never loads half a file.
 */
final class NativeCache {
  static final String FOLDER = "tarnwick-device";
  private static final Pattern PRIVATE_NAME = Pattern.compile(FOLDER + "-([0-9]+)-[0-9]+");

  private NativeCache() {}

  /** The folder holding a whole, checked copy of the files. */
  static Path unpack(NativeFiles files) throws IOException {
    int uid = FileTrust.currentUid();
    String refused;
    try {
      Path folder = ownFolders(sharedBase(uid), Path.of(FOLDER, files.digest()), uid);
      install(folder, files, uid);
      return folder;
    } catch (IOException e) {
      refused = reason(e);
    }
    Console.LOGGER.log(Level.DEBUG, "the user's cache folder is not used: " + refused);
    try {
      return privateFolder(files, uid);
    } catch (IOException e) {
      throw new IOException("the user's cache folder is not used: " + refused
          + "; no private folder either: " + reason(e), e);
    }
  }

  // NoSuchFileException's message is the bare path.
  private static String reason(IOException e) {
    return e instanceof NoSuchFileException absent ? absent.getFile() + " does not exist"
        : e.getMessage();
  }

  // $XDG_CACHE_HOME or ~/.cache, made owner-only when it is missing but its parent is private.
  private static Path sharedBase(int uid) throws IOException {
    String xdg = System.getenv("XDG_CACHE_HOME");
    Path base = xdg != null && Path.of(xdg).isAbsolute() ? Path.of(xdg)
        : Path.of(System.getProperty("user.home"), ".cache");
    if (Files.notExists(base, LinkOption.NOFOLLOW_LINKS) && base.getParent() != null) {
      Path parent = base.getParent().toRealPath();
      FileTrust.checkPath(parent, uid, false);
      FileTrust.ownFolder(parent.resolve(base.getFileName()), uid);
    }
    Path real = base.toRealPath();
    FileTrust.checkPath(real, uid, false);
    return real;
  }

  private static Path privateFolder(NativeFiles files, int uid) throws IOException {
    Path temporary = Path.of(System.getProperty("java.io.tmpdir")).toRealPath();
    FileTrust.checkPath(temporary, uid, true);
    removeFoldersOfDeadVms(temporary, uid);
    Path folder = Files.createTempDirectory(temporary,
        FOLDER + "-" + ProcessHandle.current().pid() + "-", FileTrust.OWNER_ONLY_FOLDER);
    Runtime.getRuntime().addShutdownHook(new Thread(() -> removeQuietly(folder),
        "org.tarnwick.device: removing " + folder));
    try {
      install(folder, files, uid);
    } catch (IOException e) {
      removeQuietly(folder);
      throw e;
    }
    return folder;
  }

  private static void install(Path folder, NativeFiles files, int uid) throws IOException {
    for (NativeFiles.NativeFile file : files.files()) {
      Path name = Path.of(file.name());
      Path target = name.getParent() == null ? folder.resolve(name)
          : ownFolders(folder, name.getParent(), uid).resolve(name.getFileName());
      if (!holdsCopy(target, file, uid)) {
        write(target, file);
      }
    }
  }

  // Each folder below one already checked, made or checked in turn, so that no link or folder of
  // another user on the way is followed.
  private static Path ownFolders(Path checked, Path relative, int uid) throws IOException {
    Path folder = checked;
    for (Path part : relative) {
      folder = folder.resolve(part);
      FileTrust.ownFolder(folder, uid);
    }
    return folder;
  }

  private static boolean holdsCopy(Path target, NativeFiles.NativeFile file, int uid)
      throws IOException {
    if (!FileTrust.isOwnFile(target, uid)) {
      return false;
    }
    if (file.executable() && (FileTrust.status(target).mode() & 0100) == 0) {
      return false;
    }
    MessageDigest digest = NativeFiles.digester();
    try (InputStream in = new DigestInputStream(
        Files.newInputStream(target, LinkOption.NOFOLLOW_LINKS), digest)) {
      in.transferTo(OutputStream.nullOutputStream());
    }
    return HexFormat.of().formatHex(digest.digest()).equals(file.sha256());
  }

  // A new copy replaces whatever has the name (a file, a link) in one rename, so another VM sees
  // the old entry or the whole new file.
  private static void write(Path target, NativeFiles.NativeFile file) throws IOException {
    Path partial = Files.createTempFile(target.getParent(), "." + target.getFileName(), ".part",
        FileTrust.OWNER_ONLY_FILE);
    try {
      Files.write(partial, file.bytes());
      Files.setPosixFilePermissions(partial,
          PosixFilePermissions.fromString(file.executable() ? "rwx------" : "rw-------"));
      Files.move(partial, target, StandardCopyOption.REPLACE_EXISTING,
          StandardCopyOption.ATOMIC_MOVE);
    } finally {
      Files.deleteIfExists(partial);
    }
  }

  // Only folders of this user named for a VM that is gone, mode 0700 as this class makes them.
  private static void removeFoldersOfDeadVms(Path temporary, int uid) {
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(temporary, FOLDER + "-*")) {
      entries.forEach(entry -> removeIfOfDeadVm(entry, uid));
    } catch (IOException | RuntimeException unreadable) {
      // Leftovers cost room only; they never stop a load.
    }
  }

  private static void removeIfOfDeadVm(Path entry, int uid) {
    try {
      if (isFolderOfDeadVm(entry, uid)) {
        removeQuietly(entry);
      }
    } catch (IOException | RuntimeException gone) {
      // Removed meanwhile, or a name that only looks like ours.
    }
  }

  private static boolean isFolderOfDeadVm(Path entry, int uid) throws IOException {
    Matcher name = PRIVATE_NAME.matcher(entry.getFileName().toString());
    if (!name.matches() || ProcessHandle.of(Long.parseLong(name.group(1))).isPresent()) {
      return false;
    }
    FileTrust.Status status = FileTrust.status(entry);
    return status.isDirectory() && status.uid() == uid && status.permissions() == 0700;
  }

  private static void removeQuietly(Path folder) {
    try {
      FileTrust.removeTree(folder);
    } catch (IOException | RuntimeException e) {
      Console.LOGGER.log(Level.DEBUG, "could not remove " + folder + ": " + e.getMessage());
    }
  }
}
