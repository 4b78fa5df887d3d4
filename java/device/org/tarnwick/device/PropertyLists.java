package org.tarnwick.device;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.StringReader;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Base64;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import javax.xml.XMLConstants;
import javax.xml.parsers.DocumentBuilder;
import javax.xml.parsers.DocumentBuilderFactory;
import javax.xml.parsers.ParserConfigurationException;
import org.w3c.dom.Element;
import org.w3c.dom.Node;
import org.xml.sax.InputSource;
import org.xml.sax.SAXException;

/**
 * The two property-list forms the library hands over, read into Java values: {@code String},
 * {@code Long}, {@code Double}, {@code Boolean}, {@code byte[]}, {@code Instant}, {@code
 * List<Object>} and {@code Map<String, Object>} (in the device's key order). The binary form is
 * read here and the XML form with the JDK's own XML parser, so the jar needs no other library.
 */
final class PropertyLists {
  /** Dates in property lists count seconds from 2001-01-01T00:00:00Z. */
  private static final long APPLE_EPOCH_SECONDS = 978_307_200L;

  private PropertyLists() {}

  /** A property list that cannot be read. */
  static final class MalformedException extends Exception {
    private static final long serialVersionUID = 1L;

    MalformedException(String message) {
      super(message);
    }
  }

  static Object parseBinary(byte[] bytes) throws MalformedException {
    try {
      return new BinaryReader(ByteBuffer.wrap(bytes)).root();
    } catch (RuntimeException e) {
      throw new MalformedException("unreadable binary property list: " + e);
    }
  }

  static Object parseXml(String text) throws MalformedException {
    try {
      Element root = xmlBuilder().parse(new InputSource(new StringReader(text))).getDocumentElement();
      Element value = firstElement(root);
      if (!root.getTagName().equals("plist") || value == null) {
        throw new MalformedException("no property list value in the XML text");
      }
      return xmlValue(value);
    } catch (SAXException | IOException | ParserConfigurationException | RuntimeException e) {
      throw new MalformedException("unreadable XML property list: " + e);
    }
  }

  // The DOCTYPE names Apple's DTD by URL: it must never be fetched.
  private static DocumentBuilder xmlBuilder() throws ParserConfigurationException {
    DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
    factory.setFeature("http://apache.org/xml/features/nonvalidating/load-external-dtd", false);
    factory.setFeature(XMLConstants.FEATURE_SECURE_PROCESSING, true);
    factory.setExpandEntityReferences(false);
    factory.setNamespaceAware(false);
    DocumentBuilder builder = factory.newDocumentBuilder();
    builder.setEntityResolver((publicId, systemId) -> new InputSource(new ByteArrayInputStream(new byte[0])));
    return builder;
  }

  private static Element firstElement(Node parent) {
    for (Node child = parent.getFirstChild(); child != null; child = child.getNextSibling()) {
      if (child instanceof Element element) {
        return element;
      }
    }
    return null;
  }

  private static List<Element> elements(Element parent) {
    List<Element> found = new ArrayList<>();
    for (Node child = parent.getFirstChild(); child != null; child = child.getNextSibling()) {
      if (child instanceof Element element) {
        found.add(element);
      }
    }
    return found;
  }

  private static Object xmlValue(Element element) throws MalformedException {
    String text = element.getTextContent();
    switch (element.getTagName()) {
      case "string":
        return text;
      case "integer":
        return parseInteger(text.strip());
      case "real":
        return Double.valueOf(text.strip());
      case "true":
        return Boolean.TRUE;
      case "false":
        return Boolean.FALSE;
      case "date":
        return Instant.parse(text.strip());
      case "data":
        return Base64.getMimeDecoder().decode(text.strip());
      case "array":
        List<Object> list = new ArrayList<>();
        for (Element item : elements(element)) {
          list.add(xmlValue(item));
        }
        return Collections.unmodifiableList(list);
      case "dict":
        return xmlDictionary(element);
      default:
        throw new MalformedException("unknown property list element <" + element.getTagName() + ">");
    }
  }

  private static Map<String, Object> xmlDictionary(Element element) throws MalformedException {
    List<Element> items = elements(element);
    if (items.size() % 2 != 0) {
      throw new MalformedException("a dictionary with a key and no value");
    }
    Map<String, Object> map = new LinkedHashMap<>();
    for (int i = 0; i < items.size(); i += 2) {
      if (!items.get(i).getTagName().equals("key")) {
        throw new MalformedException("a dictionary entry without a key");
      }
      map.put(items.get(i).getTextContent(), xmlValue(items.get(i + 1)));
    }
    return Collections.unmodifiableMap(map);
  }

  // Unsigned 64-bit values above Long.MAX_VALUE keep their bits, as the binary form holds them.
  private static Long parseInteger(String text) {
    if (text.startsWith("-")) {
      return Long.valueOf(text);
    }
    return Long.parseUnsignedLong(text.startsWith("+") ? text.substring(1) : text);
  }

  /** The binary form ("bplist00"): an object table, an offset table and a trailer. */
  private static final class BinaryReader {
    private final ByteBuffer data;
    private final int offsetSize;
    private final int referenceSize;
    private final int objectCount;
    private final long offsetTable;
    private final long topObject;
    private int depth;

    BinaryReader(ByteBuffer data) throws MalformedException {
      this.data = data;
      byte[] magic = new byte[8];
      if (data.remaining() < 8 + 32) {
        throw new MalformedException("too short for a binary property list");
      }
      data.get(0, magic);
      if (!new String(magic, StandardCharsets.US_ASCII).startsWith("bplist0")) {
        throw new MalformedException("not a binary property list");
      }
      int trailer = data.limit() - 32;
      offsetSize = data.get(trailer + 6);
      referenceSize = data.get(trailer + 7);
      long count = data.getLong(trailer + 8);
      topObject = data.getLong(trailer + 16);
      offsetTable = data.getLong(trailer + 24);
      if (offsetSize < 1 || offsetSize > 8 || referenceSize < 1 || referenceSize > 8
          || count < 1 || count > data.limit() || topObject < 0 || topObject >= count
          || offsetTable < 8 || offsetTable + count * offsetSize > trailer) {
        throw new MalformedException("a binary property list with a broken trailer");
      }
      objectCount = (int) count;
    }

    Object root() throws MalformedException {
      return object(topObject);
    }

    private long unsigned(int position, int size) {
      long value = 0;
      for (int i = 0; i < size; i++) {
        value = (value << 8) | (data.get(position + i) & 0xFF);
      }
      return value;
    }

    private int position(long reference) throws MalformedException {
      if (reference < 0 || reference >= objectCount) {
        throw new MalformedException("an object reference out of range");
      }
      long offset = unsigned((int) (offsetTable + reference * offsetSize), offsetSize);
      if (offset < 8 || offset >= offsetTable) {
        throw new MalformedException("an object offset out of range");
      }
      return (int) offset;
    }

    // Cycles and absurd nesting are refused rather than overflowing the stack.
    private Object object(long reference) throws MalformedException {
      if (++depth > 512) {
        throw new MalformedException("a binary property list nested too deep");
      }
      try {
        return objectAt(position(reference));
      } finally {
        depth--;
      }
    }

    private Object objectAt(int at) throws MalformedException {
      int marker = data.get(at) & 0xFF;
      int kind = marker >> 4;
      int low = marker & 0x0F;
      switch (kind) {
        case 0x0:
          if (low == 0x8 || low == 0x9) {
            return low == 0x9;
          }
          throw new MalformedException("an unknown simple object 0x" + Integer.toHexString(marker));
        case 0x1:
          return integerAt(at, low);
        case 0x2:
          return low == 2 ? (double) data.getFloat(at + 1) : data.getDouble(at + 1);
        case 0x3:
          double seconds = data.getDouble(at + 1);
          long whole = (long) Math.floor(seconds);
          long nanos = Math.round((seconds - whole) * 1e9);
          return Instant.ofEpochSecond(APPLE_EPOCH_SECONDS + whole, nanos);
        case 0x4:
          return bytes(at, low, 1);
        case 0x5:
          return new String(bytes(at, low, 1), StandardCharsets.US_ASCII);
        case 0x6:
          return new String(bytes(at, low, 2), StandardCharsets.UTF_16BE);
        case 0x8:
          return unsigned(at + 1, low + 1);
        case 0xA:
          return array(at, low);
        case 0xD:
          return dictionary(at, low);
        default:
          throw new MalformedException("an unknown object type 0x" + Integer.toHexString(marker));
      }
    }

    // 1, 2 and 4 bytes are unsigned, 8 signed; 16-byte integers (unsigned 64-bit values) keep
    // their low 8 bytes.
    private long integerAt(int at, int sizeExponent) throws MalformedException {
      if (sizeExponent > 4) {
        throw new MalformedException("an integer wider than 16 bytes");
      }
      int size = 1 << sizeExponent;
      if (size == 16) {
        return data.getLong(at + 1 + 8);
      }
      return size == 8 ? data.getLong(at + 1) : unsigned(at + 1, size);
    }

    // The count in the marker, or in an integer object after it when the marker holds 0xF.
    private int[] countAndStart(int at, int low) throws MalformedException {
      if (low != 0x0F) {
        return new int[] {low, at + 1};
      }
      int marker = data.get(at + 1) & 0xFF;
      if (marker >> 4 != 0x1) {
        throw new MalformedException("a count that is not an integer");
      }
      long count = integerAt(at + 1, marker & 0x0F);
      if (count < 0 || count > data.limit()) {
        throw new MalformedException("a count out of range");
      }
      return new int[] {(int) count, at + 2 + (1 << (marker & 0x0F))};
    }

    private byte[] bytes(int at, int low, int unit) throws MalformedException {
      int[] header = countAndStart(at, low);
      long length = (long) header[0] * unit;
      if (header[1] + length > offsetTable) {
        throw new MalformedException("an object longer than its property list");
      }
      byte[] out = new byte[(int) length];
      data.get(header[1], out);
      return out;
    }

    private List<Object> array(int at, int low) throws MalformedException {
      int[] header = countAndStart(at, low);
      List<Object> list = new ArrayList<>(Math.min(header[0], objectCount));
      for (int i = 0; i < header[0]; i++) {
        list.add(object(unsigned(header[1] + i * referenceSize, referenceSize)));
      }
      return Collections.unmodifiableList(list);
    }

    private Map<String, Object> dictionary(int at, int low) throws MalformedException {
      int[] header = countAndStart(at, low);
      int count = header[0];
      Map<String, Object> map = new LinkedHashMap<>();
      for (int i = 0; i < count; i++) {
        Object key = object(unsigned(header[1] + i * referenceSize, referenceSize));
        if (!(key instanceof String text)) {
          throw new MalformedException("a dictionary key that is not a string");
        }
        map.put(text, object(unsigned(header[1] + (count + i) * referenceSize, referenceSize)));
      }
      return Collections.unmodifiableMap(map);
    }
  }
}
