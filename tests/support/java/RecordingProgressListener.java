import java.util.ArrayList;
import java.util.List;

/** A progress listener for tests: records each call as a line, and may throw at its n-th call. */
public final class RecordingProgressListener implements ProgressListener {
  private final List<String> events = new ArrayList<>();
  private final int throwAt;

  public RecordingProgressListener(int throwAt) {
    this.throwAt = throwAt;
  }

  @Override
  public void progressCallbackMessage(String message) {
    record("message " + message);
  }

  @Override
  public void progressCallbackPercent(double percent) {
    record("percent " + percent);
  }

  public String[] events() {
    return events.toArray(new String[0]);
  }

  private void record(String event) {
    events.add(event);
    if (events.size() == throwAt) {
      throw new IllegalStateException("listener gave up at call " + throwAt);
    }
  }
}
