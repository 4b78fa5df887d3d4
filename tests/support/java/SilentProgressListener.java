/** A progress listener that does nothing with what it hears, for timing the natives. */
public final class SilentProgressListener implements ProgressListener {
  @Override
  public void progressCallbackMessage(String message) {}

  @Override
  public void progressCallbackPercent(double percent) {}
}
