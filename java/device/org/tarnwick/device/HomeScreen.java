package org.tarnwick.device;

import java.util.List;

/**
 * The home screen's layout: the dock, and the pages of icons in order. Immutable (the lists are
 * copies that cannot be changed), and safe to share between threads.
 *
 * <pre>{@code
 * HomeScreen screen = device.homeScreen();
 * System.out.println(screen.dock().size() + " in the dock, " + screen.pages().size() + " pages");
 * }</pre>
 *
 * @param dock the icons of the dock
 * @param pages the pages, each a list of icons
 */
public record HomeScreen(List<HomeItem> dock, List<List<HomeItem>> pages) {
  /**
   * Copies the lists, so that the layout cannot change after it is made.
   *
   * @param dock the icons of the dock
   * @param pages the pages, each a list of icons
   */
  public HomeScreen {
    dock = List.copyOf(dock);
    pages = pages.stream().map(List::copyOf).toList();
  }
}
