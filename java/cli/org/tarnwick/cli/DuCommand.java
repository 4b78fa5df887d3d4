package org.tarnwick.cli;

import com.google.gson.JsonArray;
import com.google.gson.JsonObject;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.Callable;
import picocli.CommandLine.ArgGroup;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;
import picocli.CommandLine.ParameterException;
import picocli.CommandLine.Parameters;
import picocli.CommandLine.Spec;
import picocli.CommandLine.Model.CommandSpec;

@Command(
    name = "du",
    description = {
      "Prints the total size of every directory of the media tree, the largest first; with"
          + " --total only the whole tree's; with --svg draws the tree as a treemap picture."
    },
    mixinStandardHelpOptions = true)
final class DuCommand implements Callable<Integer> {
  @Spec CommandSpec spec;

  @Parameters(index = "0", arity = "0..1", paramLabel = Tarnwick.DEVICE,
      description = DeviceChoice.DESCRIPTION)
  String udid;

  static final class Output {
    @Option(names = "--total", description = "Only the total of the whole tree.")
    boolean total;

    @Option(names = "--svg", paramLabel = "FILE",
        description = "Write a treemap of the tree (SVG: open it in a browser) instead.")
    Path svg;
  }

  @ArgGroup(exclusive = true)
  Output output = new Output();

  @Option(names = "--json", description = "Print JSON: the tree, or with --total only the root.")
  boolean json;

  @Override
  public Integer call() throws DeviceLink.Failure, DeviceChoice.Unclear {
    if (json && output.svg != null) {
      throw new ParameterException(spec.commandLine(), "--json and --svg cannot be combined");
    }
    udid = Tarnwick.device(udid);
    if (output.svg != null) {
      Path folder = output.svg.toAbsolutePath().getParent();
      HostFiles.requireWritableFolder(folder == null ? Path.of("/") : folder);
    }
    DeviceLink.MediaNode root = Tarnwick.link().mediaUsage(udid);
    if (output.svg != null) {
      HostFiles.write(output.svg, Treemap.svg(root).getBytes(StandardCharsets.UTF_8));
      System.out.println(
          "treemap of " + Units.bytes(root.bytes()) + " written to " + Printable.of(output.svg));
    } else if (json) {
      Json.print(json(root, !output.total));
    } else if (output.total) {
      System.out.println(Units.bytes(root.bytes()) + " (" + root.bytes() + " bytes)");
    } else {
      List<DeviceLink.MediaNode> all = new ArrayList<>();
      collect(root, all);
      all.sort(Comparator.comparingLong(DeviceLink.MediaNode::bytes).reversed()
          .thenComparing(DeviceLink.MediaNode::path));
      for (DeviceLink.MediaNode directory : all) {
        System.out.printf("%10s  %s%n", Units.bytes(directory.bytes()),
            Printable.of(directory.shownPath()));
      }
    }
    return 0;
  }

  private static void collect(DeviceLink.MediaNode node, List<DeviceLink.MediaNode> all) {
    all.add(node);
    node.children().forEach(child -> collect(child, all));
  }

  private static JsonObject json(DeviceLink.MediaNode node, boolean withChildren) {
    JsonObject object = new JsonObject();
    object.addProperty("path", node.shownPath());
    object.addProperty("bytes", node.bytes());
    if (withChildren) {
      JsonArray children = new JsonArray();
      node.children().forEach(child -> children.add(json(child, true)));
      object.add("children", children);
    }
    return object;
  }
}
