/** A listener without progressCallbackPercent, for the missing-method case. */
public final class MessageOnlyListener {
  public void progressCallbackMessage(String message) {}
}
