package org.tarnwick.cli;

import java.util.List;
import java.util.concurrent.Callable;
import picocli.AutoComplete;
import picocli.CommandLine.Command;
import picocli.CommandLine.Model.CommandSpec;
import picocli.CommandLine.Spec;

/**
 * The bash completion script: picocli's for the commands and options, and the attached devices'
 * UDIDs and names for a DEVICE argument, which the script asks of {@code tarnwick
 * complete-devices} as the user presses Tab, since devices come and go.
 */
@Command(
    name = "generate-completion",
    hidden = true,
    description = "Prints the bash completion script (for zsh too, with bashcompinit).")
final class CompletionCommand implements Callable<Integer> {
  @Spec CommandSpec spec;

  @Override
  public Integer call() {
    CommandSpec program = spec.parent();
    List<String> deviceCommands = program.subcommands().values().stream()
        .filter(command -> Tarnwick.takesDevice(command.getCommandSpec()))
        .map(command -> command.getCommandSpec().name())
        .toList();
    System.out.print(AutoComplete.bash(program.name(), program.commandLine()));
    System.out.print(deviceCompletion(String.join(" ", deviceCommands)));
    return 0;
  }

  // Right after a command that takes a device; names with spaces stay one word.
  private static String deviceCompletion(String commands) {
    return "\n# The attached devices for a DEVICE argument, asked of tarnwick itself on each Tab.\n"
        + "_tarnwick_devices() {\n"
        + "  local previous=${COMP_WORDS[COMP_CWORD-1]} current=${COMP_WORDS[COMP_CWORD]} device\n"
        + "  case \" " + commands + " \" in\n"
        + "    *\" $previous \"*) ;;\n"
        + "    *) return ;;\n"
        + "  esac\n"
        + "  [[ $current == -* ]] && return\n"
        + "  while IFS= read -r device; do\n"
        + "    [[ $device == \"$current\"* ]] && COMPREPLY+=(\"$(printf '%q' \"$device\")\")\n"
        + "  done < <(\"${COMP_WORDS[0]}\" complete-devices 2>/dev/null)\n"
        + "}\n"
        + "_complete_tarnwick_with_devices() {\n"
        + "  _complete_tarnwick \"$@\"\n"
        + "  _tarnwick_devices\n"
        + "}\n"
        + "complete -F _complete_tarnwick_with_devices -o default tarnwick\n";
  }

  /** The attached devices' UDIDs and names, one a line, for the completion script. */
  @Command(name = "complete-devices", hidden = true,
      description = "Prints the attached devices' UDIDs and names, one a line.")
  static final class Devices implements Callable<Integer> {
    @Override
    public Integer call() throws DeviceLink.Failure {
      DeviceLink link = Tarnwick.link();
      for (String udid : link.udids()) {
        System.out.println(Printable.of(udid));
        link.name(udid).ifPresent(name -> System.out.println(Printable.of(name)));
      }
      return 0;
    }
  }
}
