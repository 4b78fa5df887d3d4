import java.io.IOException;
import java.io.PrintWriter;
import java.net.JarURLConnection;
import java.net.URLConnection;
import java.util.jar.Attributes;
import java.util.logging.Formatter;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import org.tarnwick.device.Devices;
import java.util.logging.StreamHandler;
import picocli.AutoComplete;
import picocli.CommandLine;
import picocli.CommandLine.Command;
import picocli.CommandLine.Model.CommandSpec;
import picocli.CommandLine.Option;
import picocli.CommandLine.ScopeType;
import picocli.CommandLine.ParameterException;
import picocli.CommandLine.Spec;
import picocli.CommandLine.UnmatchedArgumentException;

/** The {@code tarnwick} command-line program: the attached devices, one command per capability. */
@Command(
    name = "tarnwick",
    mixinStandardHelpOptions = true,
    versionProvider = Tarnwick.Version.class,
    synopsisSubcommandLabel = "COMMAND",
    description = {
      "Reads the Apple mobile devices attached to this computer through usbmuxd: their"
          + " properties, battery, applications, home screen and media tree, and pulls their"
          + " diagnostic archives."
    },
    subcommands = {
      ListCommand.class,
      InfoCommand.class,
      BatteryCommand.class,
      AppsCommand.class,
      IconCommand.class,
      LayoutCommand.class,
      DuCommand.class,
      RmCommand.class,
      SysdiagnoseCommand.class,
      WatchCommand.class,
      AutoComplete.GenerateCompletion.class
    },
    exitCodeListHeading = "%nExit status:%n",
    exitCodeList = {
      "0:done",
      "1:failed: one line on standard error says why",
      "2:usage: the command line was wrong",
      "130:interrupted (Ctrl-C)"
    })
public final class Tarnwick implements Runnable {
  static final int FAILED = 1;
  static final int USAGE = 2;
  static final int INTERRUPTED = 130;


  @Spec CommandSpec spec;

  /** The library's console lines on standard error: the API logs them at DEBUG. */
  @Option(names = "--verbose", scope = ScopeType.INHERIT,
      description = "Show the library's console lines on standard error.")
  void verbose(boolean on) {
    if (on) {
      Logger logger = Logger.getLogger("org.tarnwick.device");
      Handler handler = new StreamHandler(System.err, new Formatter() {
        @Override
        public String format(LogRecord record) {
          // Not every line of the library escapes the device text it quotes.
          return Printable.of(String.valueOf(record.getMessage())) + System.lineSeparator();
        }
      }) {
        @Override
        public synchronized void publish(LogRecord record) {
          super.publish(record);
          flush();
        }
      };
      handler.setLevel(Level.ALL);
      logger.addHandler(handler);
      logger.setLevel(Level.ALL);
      logger.setUseParentHandlers(false);
    }
  }

  /** The one place that says how the commands reach the library. */
  static DeviceLink link() {
    return new ApiDeviceLink();
  }

  public static void main(String[] args) {
    int code;
    try {
      code = run(args);
    } catch (LinkageError | VirtualMachineError e) {
      // picocli hands on errors, such as a library that does not load: one line all the same.
      System.err.println("tarnwick: " + e.getClass().getSimpleName() + ": "
          + shownLine(String.valueOf(e.getMessage())));
      code = FAILED;
    }
    System.exit(code);
  }

  /** Runs the command line; the exit code. */
  static int run(String[] args) {
    return commandLine().execute(args);
  }

  static CommandLine commandLine() {
    CommandLine commandLine = new CommandLine(new Tarnwick());
    // The completion script is for the package's shell setup, not a command to list.
    commandLine.getSubcommands().get("generate-completion").getCommandSpec().usageMessage()
        .hidden(true);
    return commandLine
        .setExitCodeExceptionMapper(e -> e instanceof ParameterException ? USAGE : FAILED)
        .setParameterExceptionHandler(Tarnwick::usageError)
        .setExecutionExceptionHandler(Tarnwick::failure);
  }

  @Override
  public void run() {
    throw new ParameterException(spec.commandLine(), "no command given");
  }

  /** A usage mistake: what was wrong, then where to read more. */
  private static int usageError(ParameterException e, String[] args) {
    PrintWriter err = e.getCommandLine().getErr();
    err.println("tarnwick: " + Printable.of(mistake(e)));
    String command = e.getCommandLine().getCommandSpec().qualifiedName();
    err.println("Try '" + command + " --help' for more information.");
    err.flush();
    return USAGE;
  }

  private static String mistake(ParameterException e) {
    if (e instanceof UnmatchedArgumentException unmatched
        && !unmatched.getCommandLine().getSubcommands().isEmpty()
        && !unmatched.getUnmatched().isEmpty()
        && !unmatched.getUnmatched().get(0).startsWith("-")) {
      return "unknown command '" + unmatched.getUnmatched().get(0) + "'";
    }
    if (e instanceof UnmatchedArgumentException unmatched
        && !unmatched.getUnmatched().isEmpty()
        && e.getMessage().startsWith("Unmatched argument")) {
      return "unexpected argument '" + unmatched.getUnmatched().get(0) + "'";
    }
    return oneLine(e.getMessage()).replaceFirst("^Error: ", "");
  }

  private static int failure(Exception e, CommandLine commandLine, CommandLine.ParseResult parsed) {
    PrintWriter err = commandLine.getErr();
    if (isInterrupt(e)) {
      return INTERRUPTED;  // the user pressed Ctrl-C and knows why the command stopped
    }
    if (e instanceof DeviceLink.Failure) {
      err.println("tarnwick: " + shownLine(e.getMessage()));
    } else {
      // A fault of tarnwick itself: still one line, never a stack trace.
      err.println("tarnwick: unexpected " + e.getClass().getSimpleName() + ": "
          + shownLine(String.valueOf(e.getMessage())));
    }
    err.flush();
    return FAILED;
  }

  /**
   * Whether a failure is the library's worker ended by Ctrl-C: the terminal sends SIGINT to the
   * whole process group, the worker included.
   */
  static boolean isInterrupt(Exception e) {
    return String.valueOf(e.getMessage()).contains("killed by signal 2 (Interrupt)");
  }

  static String oneLine(String text) {
    return text.replaceAll("\\s*[\r\n]+\\s*", "; ").strip();
  }

  /**
   * A failure's message as its line: the library's lines joined, and whatever device text a
   * message quotes without escaping it (the library's own words may) escaped all the same.
   */
  static String shownLine(String message) {
    return Printable.of(oneLine(message));
  }

  /** The program's, the library's and the device stack's versions. */
  static final class Version implements CommandLine.IVersionProvider {
    @Override
    public String[] getVersion() {
      Attributes manifest = manifest();
      String version = value(manifest, "Implementation-Version");
      return new String[] {
        "tarnwick " + version,
        "libtarnwickdevice " + version,
        "device stack (built against): libimobiledevice "
            + value(manifest, "X-Libimobiledevice-Version")
            + ", libplist " + value(manifest, "X-Libplist-Version")
            + ", libusbmuxd " + value(manifest, "X-Libusbmuxd-Version"),
        "worker confinement: " + workerConfinement()
      };
    }

    private static String workerConfinement() {
      try {
        return Devices.workerConfinement();
      } catch (LinkageError e) {
        return "unknown (the library did not load: " + oneLine(String.valueOf(e.getMessage())) + ")";
      }
    }

    private static String value(Attributes manifest, String name) {
      String value = manifest == null ? null : manifest.getValue(name);
      return value == null ? "(unknown version)" : value;
    }

    private static Attributes manifest() {
      try {
        URLConnection source = Tarnwick.class.getResource("Tarnwick.class").openConnection();
        return source instanceof JarURLConnection jar ? jar.getMainAttributes() : null;
      } catch (IOException e) {
        return null;  // not loaded from a readable jar: no version to give
      }
    }
  }
}
