/** Receives progress texts and completion percentages of a diagnostic transfer. */
public interface ProgressListener {
  void progressCallbackMessage(String message);

  void progressCallbackPercent(double percent);
}
