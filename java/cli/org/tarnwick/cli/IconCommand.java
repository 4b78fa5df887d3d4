package org.tarnwick.cli;

import java.nio.file.Path;
import java.util.concurrent.Callable;
import picocli.CommandLine.Command;
import picocli.CommandLine.Parameters;

@Command(
    name = "icon",
    description = "Saves an application's icon as a PNG file (created or replaced).",
    mixinStandardHelpOptions = true)
final class IconCommand implements Callable<Integer> {
  @Parameters(index = "0", paramLabel = "UDID", description = "The device.")
  String udid;

  @Parameters(index = "1", paramLabel = "BUNDLE",
      description = "The application's bundle identifier.")
  String bundle;

  @Parameters(index = "2", paramLabel = "FILE", description = "Where to save the PNG file.")
  Path file;

  @Override
  public Integer call() throws DeviceLink.Failure {
    Path folder = file.toAbsolutePath().getParent();
    HostFiles.requireWritableFolder(folder == null ? Path.of("/") : folder);
    byte[] png = Tarnwick.link().icon(udid, bundle);
    HostFiles.write(file, png);
    System.out.println(
        "saved the icon of " + Printable.of(bundle) + " to " + Printable.of(file) + " ("
            + Units.bytes(png.length) + ")");
    return 0;
  }
}
