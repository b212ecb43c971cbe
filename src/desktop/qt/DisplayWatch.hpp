#pragma once
#include <QtGlobal>
#include <chrono>
#include <functional>

class QString;

namespace mivora::desktop::qt {

/// Watches the display the desktop is on (an X connection, or a Wayland compositor) and, when it
/// goes away, runs `end` in place of Qt's own exit, then ends the process in order. Qt tells of
/// the loss by a warning, on whichever thread met it; the end runs once. Main thread, once the
/// application is open; nothing on other platforms.
void watchTheDisplay(std::function<void()> end);
/// Stops watching (the desktop ends).
void forgetTheDisplay();

/// Whether the compositor has closed `connection` (ours, on which it never writes to a client
/// that has asked nothing), waiting for that up to `wait`.
[[nodiscard]] bool compositorClosed(int connection, std::chrono::milliseconds wait);

/// Whether a message of Qt's tells that the Wayland session has ended: the compositor has closed
/// our `connection`. After Qt's warning that its own connection broke, ours may close a moment
/// later: it is waited for up to 2 s; any other message looks without waiting.
[[nodiscard]] bool waylandSessionEnded(int connection, QtMsgType type, const QString& message);

}  // namespace mivora::desktop::qt
