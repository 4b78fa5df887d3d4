package org.tarnwick.cli;

import java.util.ArrayList;
import java.util.List;
import java.util.function.BiPredicate;
import java.util.regex.Pattern;

/**
 * Which attached device a command works on: a UDID, the unique start of one (any case), or a
 * device name (exact, then the unique start of one, any case); left out, the device that
 * TARNWICK_DEVICE names, else the only one attached. Names are read only when the choice matches
 * no UDID, and without a lockdown session, so that choosing never starts a pairing.
 */
final class DeviceChoice {
  static final String VARIABLE = "TARNWICK_DEVICE";
  static final String DESCRIPTION = "The device: its UDID or the start of it, or its name. May be"
      + " left out when " + VARIABLE + " names one or only one device is attached.";

  // A whole UDID: 40 hexadecimal digits, or the 8-16 form of newer devices.
  private static final Pattern WHOLE_UDID =
      Pattern.compile("[0-9A-Fa-f]{40}|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{16}");

  private DeviceChoice() {}

  /** A choice that names no attached device, or several: a mistake of the command line. */
  static final class Unclear extends Exception {
    private static final long serialVersionUID = 1L;

    Unclear(String line) {
      super(line);
    }
  }

  private record Candidate(String udid, String name) {
    String shown() {
      return Printable.of(udid) + (name.isEmpty() ? "" : " (" + Printable.of(name) + ")");
    }
  }

  /** The UDID of the chosen device; {@code given} null or empty leaves the choice out. */
  static String udid(DeviceLink link, String given) throws DeviceLink.Failure, Unclear {
    String choice = given == null || given.isEmpty() ? System.getenv(VARIABLE) : given;
    List<String> attached = link.udids();
    if (choice == null || choice.isEmpty()) {
      return onlyDevice(link, attached);
    }
    if (attached.contains(choice)) {
      return choice;
    }
    List<String> byUdid = matching(attached, choice, DeviceChoice::startsWithIgnoringCase);
    if (byUdid.size() == 1) {
      return byUdid.get(0);
    }
    List<Candidate> candidates = named(link, attached);
    if (byUdid.size() > 1) {
      throw ambiguous(choice, candidates, byUdid);
    }
    String byName = byName(choice, candidates);
    if (byName != null) {
      return byName;
    }
    if (isWholeUdid(choice)) {
      // A whole UDID is a device unplugged, not a mistake of the command line.
      throw ApiDeviceLink.notAttached(choice, attached);
    }
    throw new Unclear("no attached device is " + quoted(choice) + from(given) + "; "
        + listing(candidates));
  }

  static boolean isWholeUdid(String text) {
    return WHOLE_UDID.matcher(text).matches();
  }

  private static String onlyDevice(DeviceLink link, List<String> attached) throws Unclear {
    if (attached.size() == 1) {
      return attached.get(0);
    }
    if (attached.isEmpty()) {
      throw new Unclear("no device is attached");
    }
    throw new Unclear("several devices are attached; name one: "
        + shown(named(link, attached)));
  }

  // Exact names first, then the unique start of one; null when none matches.
  private static String byName(String choice, List<Candidate> candidates) throws Unclear {
    for (BiPredicate<String, String> rule :
        List.<BiPredicate<String, String>>of(String::equals, String::equalsIgnoreCase,
            DeviceChoice::startsWithIgnoringCase)) {
      List<String> found = new ArrayList<>();
      candidates.stream().filter(c -> rule.test(c.name(), choice)).forEach(c -> found.add(c.udid()));
      if (found.size() == 1) {
        return found.get(0);
      }
      if (found.size() > 1) {
        throw ambiguous(choice, candidates, found);
      }
    }
    return null;
  }

  private static Unclear ambiguous(String choice, List<Candidate> all, List<String> udids) {
    List<Candidate> matched = all.stream().filter(c -> udids.contains(c.udid())).toList();
    return new Unclear(quoted(choice) + " names more than one device: " + shown(matched));
  }

  private static List<Candidate> named(DeviceLink link, List<String> attached) {
    return attached.stream().map(udid -> new Candidate(udid, link.name(udid).orElse(""))).toList();
  }

  private static List<String> matching(List<String> attached, String choice,
      BiPredicate<String, String> rule) {
    return attached.stream().filter(udid -> rule.test(udid, choice)).toList();
  }

  private static boolean startsWithIgnoringCase(String text, String start) {
    return !start.isEmpty() && text.length() >= start.length()
        && text.regionMatches(true, 0, start, 0, start.length());
  }

  private static String listing(List<Candidate> candidates) {
    return candidates.isEmpty() ? "no device is attached" : "attached: " + shown(candidates);
  }

  private static String shown(List<Candidate> candidates) {
    return String.join(", ", candidates.stream().map(Candidate::shown).toList());
  }

  private static String quoted(String choice) {
    return "'" + Printable.of(choice) + "'";
  }

  private static String from(String given) {
    return given == null || given.isEmpty() ? " (" + VARIABLE + ")" : "";
  }
}
