/** Receives every device path that was removed. */
public interface DeleteListener {
  void recordDelete(String path);
}
