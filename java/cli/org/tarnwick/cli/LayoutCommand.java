package org.tarnwick.cli;

import com.google.gson.JsonArray;
import com.google.gson.JsonElement;
import com.google.gson.JsonObject;
import java.util.List;
import java.util.concurrent.Callable;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;
import picocli.CommandLine.Parameters;

@Command(
    name = "layout",
    description = "Prints the home screen: the dock, then every page, folders indented.",
    mixinStandardHelpOptions = true)
final class LayoutCommand implements Callable<Integer> {
  @Parameters(index = "0", arity = "0..1", paramLabel = Tarnwick.DEVICE,
      description = DeviceChoice.DESCRIPTION)
  String udid;

  @Option(names = "--json", description = "Print a JSON object: the dock and the pages.")
  boolean json;

  @Override
  public Integer call() throws DeviceLink.Failure, DeviceChoice.Unclear {
    udid = Tarnwick.device(udid);
    List<List<DeviceLink.HomeItem>> pages = Tarnwick.link().homeScreen(udid);
    if (json) {
      JsonObject screen = new JsonObject();
      screen.add("dock", pages.isEmpty() ? new JsonArray() : items(pages.get(0)));
      screen.add("pages", pages(pages.subList(Math.min(1, pages.size()), pages.size())));
      Json.print(screen);
    } else {
      System.out.print(listing(pages));
    }
    return 0;
  }

  private static JsonArray pages(List<List<DeviceLink.HomeItem>> pages) {
    JsonArray array = new JsonArray();
    pages.forEach(page -> array.add(items(page)));
    return array;
  }

  private static JsonArray items(List<DeviceLink.HomeItem> items) {
    JsonArray array = new JsonArray();
    items.forEach(item -> array.add(item(item)));
    return array;
  }

  private static JsonElement item(DeviceLink.HomeItem item) {
    JsonObject object = new JsonObject();
    object.addProperty("name", item.name());
    if (item instanceof DeviceLink.AppIcon app) {
      object.addProperty("type", "app");
      object.addProperty("bundleId", app.bundleId());
    } else if (item instanceof DeviceLink.Folder folder) {
      object.addProperty("type", "folder");
      object.add("pages", pages(folder.pages()));
    } else if (item instanceof DeviceLink.WebClip clip) {
      object.addProperty("type", "webClip");
      object.addProperty("url", clip.url());
    }
    return object;
  }

  /** The dock first (the device lists it first), then the pages, each icon on a line. */
  static String listing(List<List<DeviceLink.HomeItem>> pages) {
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < pages.size(); i++) {
      out.append(i == 0 ? "Dock" : "Page " + i).append(":\n");
      icons(pages.get(i), 1, out);
    }
    return out.toString();
  }

  private static void icons(List<DeviceLink.HomeItem> items, int depth, StringBuilder out) {
    String indent = "  ".repeat(depth);
    for (DeviceLink.HomeItem item : items) {
      out.append(indent).append(Printable.of(item.name()));
      if (item instanceof DeviceLink.Folder folder) {
        out.append("/ (folder)\n");
        folder.pages().forEach(page -> icons(page, depth + 1, out));
      } else if (item instanceof DeviceLink.WebClip clip) {
        out.append(" (web clip ").append(Printable.of(clip.url())).append(")\n");
      } else if (item instanceof DeviceLink.AppIcon app) {
        out.append(" (").append(Printable.of(app.bundleId())).append(")\n");
      }
    }
  }
}
