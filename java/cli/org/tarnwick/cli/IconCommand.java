package org.tarnwick.cli;

import java.nio.file.Path;
import java.util.concurrent.Callable;
import picocli.CommandLine.Command;
import picocli.CommandLine.Model.CommandSpec;
import picocli.CommandLine.ParameterException;
import picocli.CommandLine.Parameters;
import picocli.CommandLine.Spec;

@Command(
    name = "icon",
    description = "Saves an application's icon as a PNG file (created or replaced), or writes it"
        + " to standard output for FILE \"-\".",
    mixinStandardHelpOptions = true)
final class IconCommand implements Callable<Integer> {
  @Spec CommandSpec spec;

  @Parameters(index = "0", arity = "0..1", paramLabel = Tarnwick.DEVICE,
      description = DeviceChoice.DESCRIPTION)
  String udid;

  @Parameters(index = "1", paramLabel = "BUNDLE",
      description = "The application's bundle identifier.")
  String bundle;

  @Parameters(index = "2", paramLabel = "FILE",
      description = "Where to save the PNG file; \"-\" for standard output (not a terminal).")
  Path file;

  @Override
  public Integer call() throws DeviceLink.Failure, DeviceChoice.Unclear {
    boolean toStandardOutput = file.toString().equals("-");
    if (toStandardOutput && TerminalWidth.isTerminal(1)) {
      throw new ParameterException(spec.commandLine(),
          "the icon is binary: redirect standard output to a file or a pipe, or name a FILE");
    }
    if (!toStandardOutput) {
      Path folder = file.toAbsolutePath().getParent();
      HostFiles.requireWritableFolder(folder == null ? Path.of("/") : folder);
    }
    udid = Tarnwick.device(udid);
    byte[] png = Tarnwick.link().icon(udid, bundle);
    if (toStandardOutput) {
      System.out.write(png, 0, png.length);
      System.out.flush();
      return System.out.checkError() ? Tarnwick.FAILED : 0;
    }
    HostFiles.write(file, png);
    System.out.println(
        "saved the icon of " + Printable.of(bundle) + " to " + Printable.of(file) + " ("
            + Units.bytes(png.length) + ")");
    return 0;
  }
}
