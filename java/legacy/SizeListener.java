/** Receives the total size of every media directory, deepest first, the root last. */
public interface SizeListener {
  void recordSize(String path, long size);
}
