package org.tarnwick.cli;

import com.google.gson.GsonBuilder;
import com.google.gson.JsonArray;
import com.google.gson.JsonElement;
import com.google.gson.JsonNull;
import com.google.gson.JsonObject;
import com.google.gson.JsonPrimitive;
import java.time.Instant;
import java.util.Base64;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * The --json output of the commands: Gson trees built here, printed indented. Strings hold the
 * device's own text; no control character of it reaches the terminal raw.
 */
final class Json {
  private Json() {}

  static void print(JsonElement tree) {
    String json = new GsonBuilder().setPrettyPrinting().disableHtmlEscaping().create().toJson(tree);
    System.out.println(withRawControlsEscaped(json));
  }

  /** One object on one line, for output that goes on as things happen (JSON Lines). */
  static String line(JsonElement tree) {
    return withRawControlsEscaped(new GsonBuilder().serializeNulls().disableHtmlEscaping().create().toJson(tree));
  }

  // Gson escapes the C0 controls (always: no setting turns that off) but writes DEL, the C1
  // controls and lone surrogates as they are. JSON's escape of a backslash, "u" and four hex
  // digits reads back as the same text; Gson's own layout is plain ASCII, so only strings change.
  private static String withRawControlsEscaped(String json) {
    StringBuilder out = new StringBuilder(json.length());
    json.codePoints().forEach(code -> {
      if (code >= 0x7f && Printable.escapes(code)) {
        out.append(String.format(Locale.ROOT, "\\u%04x", code));
      } else {
        out.appendCodePoint(code);
      }
    });
    return out.toString();
  }

  /** A property value: data as base64 text, dates as ISO-8601 text. */
  static JsonElement of(Object value) {
    if (value == null) {
      return JsonNull.INSTANCE;
    }
    if (value instanceof Map<?, ?> map) {
      JsonObject object = new JsonObject();
      map.forEach((key, item) -> object.add(String.valueOf(key), of(item)));
      return object;
    }
    if (value instanceof List<?> list) {
      JsonArray array = new JsonArray();
      list.forEach(item -> array.add(of(item)));
      return array;
    }
    if (value instanceof Boolean flag) {
      return new JsonPrimitive(flag);
    }
    if (value instanceof Number number) {
      return new JsonPrimitive(number);
    }
    if (value instanceof byte[] bytes) {
      return new JsonPrimitive(Base64.getEncoder().encodeToString(bytes));
    }
    if (value instanceof Instant instant) {
      return new JsonPrimitive(instant.toString());
    }
    return new JsonPrimitive(String.valueOf(value));
  }
}
