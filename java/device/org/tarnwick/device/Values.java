package org.tarnwick.device;

import java.util.List;
import java.util.Map;
import java.util.OptionalInt;
import java.util.OptionalLong;

/** Typed reads of property-list values, and the results of the natives read into records. */
final class Values {
  private Values() {}

  static OptionalLong number(Map<String, Object> map, String key) {
    Object value = map.get(key);
    if (value instanceof Long whole) {
      return OptionalLong.of(whole);
    }
    if (value instanceof Double real && !real.isNaN()) {
      return OptionalLong.of(Math.round(real));
    }
    return OptionalLong.empty();
  }

  static OptionalInt integer(Map<String, Object> map, String key) {
    OptionalLong value = number(map, key);
    if (value.isEmpty() || value.getAsLong() > Integer.MAX_VALUE
        || value.getAsLong() < Integer.MIN_VALUE) {
      return OptionalInt.empty();
    }
    return OptionalInt.of((int) value.getAsLong());
  }

  static String text(Map<String, Object> map, String key) {
    return map.get(key) instanceof String text ? text : "";
  }

  @SuppressWarnings("unchecked")
  static Map<String, Object> dictionary(Object value) {
    return value instanceof Map<?, ?> map ? (Map<String, Object>) map : Map.of();
  }

  @SuppressWarnings("unchecked")
  static List<Object> array(Object value) {
    return value instanceof List<?> list ? (List<Object>) list : List.of();
  }

  static App app(Map<String, Object> entry) {
    return new App(
        text(entry, "CFBundleIdentifier"),
        text(entry, "CFBundleDisplayName"),
        text(entry, "ApplicationType"),
        number(entry, "StaticDiskUsage").orElse(0),
        number(entry, "DynamicDiskUsage").orElse(0));
  }

  static List<App> apps(Object inventory) {
    return array(inventory).stream().map(entry -> app(dictionary(entry))).toList();
  }

  /** Icon state format "2": the dock first, then the pages; folders hold pages of their own. */
  static HomeScreen homeScreen(Object iconState) {
    List<List<HomeItem>> lists = pages(array(iconState));
    if (lists.isEmpty()) {
      return new HomeScreen(List.of(), List.of());
    }
    return new HomeScreen(lists.get(0), lists.subList(1, lists.size()));
  }

  private static List<List<HomeItem>> pages(List<Object> lists) {
    return lists.stream().map(page -> array(page).stream().map(Values::homeItem).toList()).toList();
  }

  private static HomeItem homeItem(Object value) {
    Map<String, Object> item = dictionary(value);
    String name = text(item, "displayName");
    if (item.containsKey("iconLists") || "folder".equals(item.get("listType"))) {
      return new HomeItem.Folder(name, pages(array(item.get("iconLists"))));
    }
    if (item.containsKey("webClipURL")) {
      return new HomeItem.WebClip(name, text(item, "webClipURL"));
    }
    String bundle = text(item, "bundleIdentifier");
    return new HomeItem.Application(bundle.isEmpty() ? text(item, "displayIdentifier") : bundle, name);
  }
}
