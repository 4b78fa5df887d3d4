package org.tarnwick.cli;

import java.util.List;
import java.util.Map;
import java.util.function.Predicate;

/**
 * The TARNWICK_* environment settings that the library reads as it goes, checked before any
 * command runs: the library takes a value it cannot read as unset, which would leave a mistyped
 * setting unnoticed.
 */
final class Settings {
  private Settings() {}

  private record Rule(String name, Predicate<String> accepts, String what) {}

  private static final List<Rule> RULES = List.of(
      new Rule("TARNWICK_DEADLINE_SECONDS", Settings::seconds,
          "a whole number of seconds from 1 to 86400"),
      new Rule("TARNWICK_LANDLOCK_ABI_LIMIT", Settings::positive, "a whole number from 1"),
      new Rule("TARNWICK_ISOLATION", value -> value.equals("on") || value.equals("off"),
          "on or off"));

  /** The line that says which setting is wrong, or null when all are right or unset. */
  static String mistake(Map<String, String> environment) {
    for (Rule rule : RULES) {
      String value = environment.get(rule.name());
      if (value != null && !value.isEmpty() && !rule.accepts().test(value)) {
        return rule.name() + " must be " + rule.what() + ", not '" + Printable.of(value) + "'";
      }
    }
    return null;
  }

  private static boolean seconds(String value) {
    return value.matches("[0-9]{1,5}") && Integer.parseInt(value) >= 1
        && Integer.parseInt(value) <= 86400;
  }

  private static boolean positive(String value) {
    return value.matches("[0-9]{1,9}") && Integer.parseInt(value) >= 1;
  }
}
