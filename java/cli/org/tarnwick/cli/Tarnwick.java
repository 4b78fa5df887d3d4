package org.tarnwick.cli;

import java.io.IOException;
import java.io.PrintWriter;
import java.net.JarURLConnection;
import java.net.URLConnection;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.jar.Attributes;
import java.util.logging.Formatter;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import org.tarnwick.device.DeviceHost;
import org.tarnwick.device.Devices;
import java.util.logging.StreamHandler;
import picocli.CommandLine;
import picocli.CommandLine.Command;
import picocli.CommandLine.Model.CommandSpec;
import picocli.CommandLine.MissingParameterException;
import picocli.CommandLine.Model.PositionalParamSpec;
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
      PairCommand.class,
      UnpairCommand.class,
      WatchCommand.class,
      CommandLine.HelpCommand.class,
      CompletionCommand.class,
      CompletionCommand.Devices.class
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
  // The commands that take the devices of several hosts at once; the others take one.
  private static final Set<String> MANY_HOSTS = Set.of("list", "watch");
  // The hosts of --host, in their order, for the one command the process runs.
  private static final List<DeviceHost> HOSTS = new ArrayList<>();
  private static int hostsBeforeThisLevel;

  /** The label of every command's device argument, which {@link DeviceChoice} reads. */
  static final String DEVICE = "DEVICE";


  @Spec CommandSpec spec;

  // The command line is parsed twice when a device is left out (see withDeviceLeftOut).
  private static boolean verboseShown;

  /**
   * The library's console lines on standard error (the API logs them at DEBUG), and a line for
   * each call of the API that the command makes, with its time.
   */
  @Option(names = "--verbose", scope = ScopeType.INHERIT,
      description = "Show each call to the device with its time, and the library's console lines,"
          + " on standard error.")
  void verbose(boolean on) {
    if (on && !verboseShown) {
      verboseShown = true;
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
      for (Logger shown : List.of(logger, ApiDeviceLink.LOGGER)) {
        shown.addHandler(handler);
        shown.setLevel(Level.ALL);
        shown.setUseParentHandlers(false);
      }
    }
  }

  /** Another machine's usbmuxd; repeatable for the commands that take several hosts. */
  // HOST, not ADDRESS: du's synopsis line then fits the manual's 80 columns.
  @Option(names = "--host", scope = ScopeType.INHERIT, paramLabel = "HOST",
      description = "Reach the devices of the usbmuxd at HOST (UNIX:/path or host:port, as"
          + " USBMUXD_SOCKET_ADDRESS takes it) instead of this computer's; list takes it more"
          + " than once.")
  void hosts(List<String> addresses) {
    // picocli calls this at each command level it parses, first with no value, then with that
    // level's values so far: the hosts are the earlier levels' and this one's, in their order.
    if (addresses.isEmpty()) {
      hostsBeforeThisLevel = HOSTS.size();
      return;
    }
    List<DeviceHost> level = new ArrayList<>();
    for (String address : addresses) {
      try {
        level.add(DeviceHost.at(address));
      } catch (IllegalArgumentException e) {
        throw new ParameterException(spec.commandLine(), "--host: " + e.getMessage());
      }
    }
    HOSTS.subList(hostsBeforeThisLevel, HOSTS.size()).clear();
    HOSTS.addAll(level);
  }

  /** The hosts the command line named, in order; this computer's usbmuxd when none. */
  static List<DeviceHost> hosts() {
    return HOSTS.isEmpty() ? List.of(DeviceHost.local()) : List.copyOf(HOSTS);
  }

  /** The one place that says how the commands reach the library: the one host's devices. */
  static DeviceLink link() {
    return link(hosts().get(0));
  }

  static DeviceLink link(DeviceHost host) {
    return new ApiDeviceLink(host);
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

  /** The device a command works on, as {@link DeviceChoice} reads the user's choice. */
  static String device(String given) throws DeviceLink.Failure, DeviceChoice.Unclear {
    return DeviceChoice.udid(link(), given);
  }

  /** Runs the command line; the exit code. */
  static int run(String[] args) {
    String setting = Settings.mistake(System.getenv());
    if (setting != null) {
      System.err.println("tarnwick: " + setting);
      return USAGE;
    }
    // The trial parse fills the hosts of --host too: the command line that runs starts afresh.
    String[] completed = withDeviceLeftOut(args);
    return commandLine().execute(completed);
  }

  /**
   * A device command given one positional argument fewer than it needs had its device left out
   * ({@code icon BUNDLE FILE}): an empty choice goes in the device's place, right after the
   * command's name. The first argument must then not be a whole UDID and must have the shape of
   * what it stands for (see {@link #mayFollowLeftOutDevice}), so that "rm UDID" with its path
   * forgotten stays a usage mistake rather than a path named like the device.
   */
  static String[] withDeviceLeftOut(String[] args) {
    CommandSpec command;
    try {
      commandLine().parseArgs(args);
      return args;
    } catch (MissingParameterException e) {
      command = e.getCommandLine().getCommandSpec();
      if (e.getMissing().size() != 1 || !(e.getMissing().get(0) instanceof PositionalParamSpec)
          || !takesDevice(command)) {
        return args;
      }
    } catch (ParameterException e) {
      return args;
    }
    int at = indexOfCommand(args, command.name());
    if (at < 0 || !mayFollowLeftOutDevice(command.name(), firstPositional(args, at))) {
      return args;
    }
    List<String> completed = new ArrayList<>(Arrays.asList(args));
    completed.add(at + 1, "");
    return completed.toArray(new String[0]);
  }

  // A device path is absolute; a bundle identifier is reverse-DNS.
  private static boolean mayFollowLeftOutDevice(String command, String first) {
    if (DeviceChoice.isWholeUdid(first)) {
      return false;
    }
    return switch (command) {
      case "rm" -> first.startsWith("/");
      case "icon" -> first.contains(".");
      default -> true;
    };
  }

  static boolean takesDevice(CommandSpec command) {
    List<PositionalParamSpec> positionals = command.positionalParameters();
    return !positionals.isEmpty() && positionals.get(0).paramLabel().equals(DEVICE);
  }

  // The command's name where it stands: after the program's own options only.
  private static int indexOfCommand(String[] args, String name) {
    for (int i = 0; i < args.length && !args[i].equals("--"); i++) {
      if (args[i].equals(name)) {
        return i;
      }
      if (!args[i].startsWith("-")) {
        return -1;
      }
    }
    return -1;
  }

  private static String firstPositional(String[] args, int command) {
    for (int i = command + 1; i < args.length; i++) {
      if (!args[i].startsWith("-") || args[i].equals("-")) {
        return args[i];
      }
    }
    return "";
  }

  static CommandLine commandLine() {
    HOSTS.clear();
    hostsBeforeThisLevel = 0;
    return new CommandLine(new Tarnwick())
        .setExecutionStrategy(Tarnwick::runOnItsHosts)
        .setExitCodeExceptionMapper(e -> e instanceof ParameterException ? USAGE : FAILED)
        .setParameterExceptionHandler(Tarnwick::usageError)
        .setExecutionExceptionHandler(Tarnwick::failure);
  }

  /** No command: the usage, on standard error, since nothing was done. */
  @Override
  public void run() {
    spec.commandLine().usage(spec.commandLine().getErr());
    throw new NoCommand();
  }

  private static final class NoCommand extends RuntimeException {
    private static final long serialVersionUID = 1L;
  }

  // A command of one host given several is a usage mistake, found before the command runs.
  private static int runOnItsHosts(CommandLine.ParseResult parsed) {
    List<CommandLine> chosen = parsed.asCommandLineList();
    CommandLine command = chosen.get(chosen.size() - 1);
    if (HOSTS.size() > 1 && command != chosen.get(0)
        && !MANY_HOSTS.contains(command.getCommandName())) {
      throw new ParameterException(command, "--host is given " + HOSTS.size() + " times; "
          + command.getCommandName() + " takes one host");
    }
    return new CommandLine.RunLast().execute(parsed);
  }

  /** A usage mistake: what was wrong, then where to read more. */
  private static int usageError(ParameterException e, String[] args) {
    return usageError(e.getCommandLine(), mistake(e));
  }

  private static int usageError(CommandLine commandLine, String mistake) {
    PrintWriter err = commandLine.getErr();
    err.println("tarnwick: " + Printable.of(mistake));
    String command = commandLine.getCommandSpec().qualifiedName();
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
    String message = oneLine(e.getMessage()).replaceFirst("^Error: ", "");
    // picocli names every missing argument in its message, its list holds only the first.
    if (e instanceof MissingParameterException && message.contains(": ")) {
      List<String> names = List.of(message.substring(message.indexOf(": ") + 2).split(", "));
      return "missing argument" + (names.size() == 1 ? " " : "s ") + joined(names);
    }
    Matcher exclusive = EXCLUSIVE.matcher(message);
    if (exclusive.matches()) {
      List<String> names = Arrays.stream(exclusive.group(1).split(", "))
          .map(name -> name.replaceFirst("=.*", "")).toList();
      return joined(names) + " cannot be combined";
    }
    return ourStyle(message.replaceFirst("^Unknown option: ", "unknown option "));
  }

  // picocli's words for options of one group given together.
  private static final Pattern EXCLUSIVE =
      Pattern.compile("(.+) are mutually exclusive \\(specify only one\\)");

  /** "a", "a and b", "a, b and c": the way every line of the program lists things. */
  static String joined(List<String> items) {
    if (items.size() <= 1) {
      return String.join("", items);
    }
    return String.join(", ", items.subList(0, items.size() - 1)) + " and "
        + items.get(items.size() - 1);
  }

  // The program's lines start in lower case and end without a full stop.
  private static String ourStyle(String message) {
    String line = message.endsWith(".") ? message.substring(0, message.length() - 1) : message;
    boolean sentence = line.length() > 1 && Character.isUpperCase(line.charAt(0))
        && Character.isLowerCase(line.charAt(1));
    return sentence ? Character.toLowerCase(line.charAt(0)) + line.substring(1) : line;
  }

  private static int failure(Exception e, CommandLine commandLine, CommandLine.ParseResult parsed) {
    if (e instanceof NoCommand) {
      return USAGE;
    }
    if (e instanceof DeviceChoice.Unclear unclear) {
      return usageError(commandLine, unclear.getMessage());
    }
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
