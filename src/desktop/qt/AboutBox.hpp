#pragma once
#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QImage>
#include <QString>
#include <QStyle>
#include <QTextEdit>
#include <optional>
#include <vector>

namespace mivora::desktop::qt {

/// One piece of the About text: a text, or an inline picture (the status dot).
struct AboutPiece {
    QString text;
    std::optional<QImage> image;
};

/// A message box (information kind, one OK button, the given picture as its icon) holding a
/// styled, read-only text area without background or border. Not modal, no owner, centred.
class AboutBox final : public QDialog {
  public:
    AboutBox(const QString& title, const QImage& picture, const QFont& font,
             const std::vector<AboutPiece>& pieces);

    [[nodiscard]] QTextEdit& textPane() { return *textPane_; }

    /// Opens a box and returns at once; it deletes itself when closed.
    static AboutBox* open(const QString& title, const QImage& picture, const QFont& font,
                          const std::vector<AboutPiece>& pieces);

  private:
    QTextEdit* textPane_;
};

/// Centres a top-level window on the primary screen, fitted to its free area where it is larger.
void centreOnScreen(QWidget& window);

/// Lays a box out as a message box: the standard icon, the content beside it, the buttons below
/// (OK accepts, Cancel rejects); titled and centred. The content and the buttons are made with the
/// dialog as their parent, so that Tab reaches every one of them.
void layOutBox(QDialog& dialog, const QString& title, QStyle::StandardPixmap icon, QWidget* content,
               QDialogButtonBox* buttons);

/// Shows the box and returns its result once it is closed, the event loop running meanwhile. The
/// box blocks no other window: a card window shown meanwhile takes the keyboard and the pointer.
int answerOf(QDialog& dialog);

}  // namespace mivora::desktop::qt
