#pragma once
#include <QLineEdit>

#include "support/SecretText.hpp"

namespace mivora::desktop::qt {

/// A masked PIN field: right-aligned, no drag, no copy. The field keeps the characters typed in
/// its text and, for undo, one record per key in its history; a wipe overwrites both, without
/// laying text out, and costs nothing when nothing was typed since the last one.
class PinField final : public QLineEdit {
  public:
    /// The font's size in pixels.
    PinField(int pixels, QWidget* parent);

    /// The characters typed, taken out of the field (the field is wiped).
    [[nodiscard]] support::SecretText take();
    /// Overwrites the characters where the field keeps them, then empties it.
    void wipe();

  private:
    void overwriteHistory();

    bool typedInto_ = false;
};

}  // namespace mivora::desktop::qt
