package org.tarnwick.device;

import java.util.List;

/**
 * One icon of the home screen: an application, a folder with its own pages, or a web clip. Each
 * is an immutable record, safe to share between threads.
 *
 * <pre>{@code
 * static void print(HomeItem item, String indent) {
 *   if (item instanceof HomeItem.Application app) {
 *     System.out.println(indent + app.bundleId());
 *   } else if (item instanceof HomeItem.Folder folder) {
 *     System.out.println(indent + folder.displayName() + "/");
 *     folder.pages().forEach(page -> page.forEach(inner -> print(inner, indent + "  ")));
 *   } else if (item instanceof HomeItem.WebClip clip) {
 *     System.out.println(indent + clip.url());
 *   }
 * }
 * }</pre>
 */
public sealed interface HomeItem {
  /**
   * The name under the icon.
   *
   * @return the name, or empty when the device gives none
   */
  String displayName();

  /**
   * An application's icon.
   *
   * <pre>{@code
   * if (item instanceof HomeItem.Application app) launchers.add(app.bundleId());
   * }</pre>
   *
   * @param bundleId the application's bundle identifier
   * @param displayName the name under the icon
   */
  record Application(String bundleId, String displayName) implements HomeItem {}

  /**
   * A folder, with its pages of icons.
   *
   * <pre>{@code
   * int inside = folder.pages().stream().mapToInt(List::size).sum();
   * }</pre>
   *
   * @param displayName the folder's name
   * @param pages the folder's pages, each a list of icons
   */
  record Folder(String displayName, List<List<HomeItem>> pages) implements HomeItem {
    /**
     * Copies the pages, so that the folder cannot change after it is made.
     *
     * @param displayName the folder's name
     * @param pages the folder's pages, each a list of icons
     */
    public Folder {
      pages = pages.stream().map(List::copyOf).toList();
    }
  }

  /**
   * A web page saved to the home screen.
   *
   * <pre>{@code
   * if (item instanceof HomeItem.WebClip clip) bookmarks.put(clip.displayName(), clip.url());
   * }</pre>
   *
   * @param displayName the name under the icon
   * @param url the page's address
   */
  record WebClip(String displayName, String url) implements HomeItem {}
}
