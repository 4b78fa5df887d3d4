package org.tarnwick.cli;

import java.util.List;
import picocli.CommandLine;
import picocli.CommandLine.Model.ArgSpec;
import picocli.CommandLine.Model.CommandSpec;
import picocli.CommandLine.Model.OptionSpec;
import picocli.CommandLine.Model.PositionalParamSpec;

/**
 * The sections of tarnwick(1) that picocli's model of the command line holds, in roff: every
 * command with its arguments and options, and the exit status. The build puts them into the page
 * (packaging/tarnwick.1.in), so the page says what the built program parses.
 */
final class ManPage {
  private ManPage() {}

  public static void main(String[] args) {
    CommandLine top = Tarnwick.commandLine();
    StringBuilder out = new StringBuilder(".SH COMMANDS\n");
    top.getSubcommands().values().stream()
        .filter(command -> !command.getCommandSpec().usageMessage().hidden())
        .forEach(command -> command(command.getCommandSpec(), out));
    out.append(".SH OPTIONS\n");
    top.getCommandSpec().options().forEach(option -> option(option, out));
    out.append(".PP\nEvery command also takes\n.B \\-h\nand\n.BR \\-\\-help .\n");
    out.append(".SH EXIT STATUS\n");
    top.getCommandSpec().usageMessage().exitCodeList().forEach((code, meaning) ->
        out.append(".TP\n.B ").append(code.strip()).append('\n')
            .append(text(meaning)).append('\n'));
    System.out.print(out);
  }

  private static void command(CommandSpec command, StringBuilder out) {
    // Left-adjusted: a synopsis too long for one line would be justified, and "tarnwick  du"
    // would no longer read as the command it is.
    out.append(".ad l\n.SS \"").append(command.qualifiedName());
    for (PositionalParamSpec parameter : command.positionalParameters()) {
      String label = parameter.paramLabel();
      out.append(' ').append(parameter.arity().min() == 0 ? "[" + label + "]" : label);
    }
    for (OptionSpec option : visible(command)) {
      out.append(" [").append(option.longestName())
          .append(option.arity().max() > 0 ? " " + option.paramLabel() : "").append(']');
    }
    out.append("\"\n.ad b\n");
    for (String paragraph : command.usageMessage().description()) {
      out.append(".PP\n").append(text(paragraph)).append('\n');
    }
    for (PositionalParamSpec parameter : command.positionalParameters()) {
      out.append(".TP\n.I ").append(parameter.paramLabel()).append('\n')
          .append(description(parameter));
    }
    for (OptionSpec option : visible(command)) {
      option(option, out);
    }
  }

  private static List<OptionSpec> visible(CommandSpec command) {
    return command.options().stream()
        .filter(option -> !option.hidden() && !option.usageHelp() && !option.versionHelp())
        .toList();
  }

  private static void option(OptionSpec option, StringBuilder out) {
    String names = text(String.join(", ", option.names()));
    out.append(".TP\n");
    if (option.arity().max() > 0) {
      out.append(".BI \"").append(names).append(" \" ").append(option.paramLabel());
    } else {
      out.append(".B ").append(names);
    }
    out.append('\n').append(description(option));
  }

  private static String description(ArgSpec argument) {
    return text(String.join(" ", argument.description())) + "\n";
  }

  /** Text that roff shows as it is: "\" is its escape, "-" a hyphen, a leading "." a request. */
  static String text(String plain) {
    String escaped = plain.replace("\\", "\\e").replace("-", "\\-");
    return escaped.startsWith(".") || escaped.startsWith("'") ? "\\&" + escaped : escaped;
  }
}
