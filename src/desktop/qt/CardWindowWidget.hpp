#pragma once
#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "desktop/CardWindowView.hpp"

namespace mivora::desktop::qt {

/// What the three card windows share on screen: undecorated, always on top, fixed at the size
/// of their 514 x 337 background picture, centred once when built on the screen that holds the
/// pointer, a message line and the two buttons. State from the model arrives from any thread and is
/// drawn on the event thread.
class CardWindowWidget : public QWidget, public CardWindowView {
  public:
    static constexpr int windowWidth = 514;
    static constexpr int windowHeight = 337;

    /// The picture and the icon's description; the texts of the window's accessibility.
    CardWindowWidget(QString background, const QString& iconDescription, const QString& title,
                     const QString& accessibleName, const QString& accessibleDescription);

    void render(const CardWindowState& state) final;
    /// Draws the state now (event thread).
    void draw(const CardWindowState& state);

    /// What the window runs for its two buttons and a close request (event thread).
    std::function<void()> onValidate;
    std::function<void()> onCancel;
    std::function<void()> onCloseRequest;

    [[nodiscard]] QLabel* messageLabel() const { return message_; }
    [[nodiscard]] QPushButton* okButton() const { return ok_; }
    [[nodiscard]] QPushButton* cancelButton() const { return cancel_; }
    /// The picture the window holds; none while it is released.
    [[nodiscard]] const QPixmap* picture() const { return background_.get(); }

    /// The font of the windows' texts at a pixel size.
    static QFont dialogFont(int pixels);

  protected:
    /// Draws the parts of the state this window has beyond the message line; the window is
    /// shown or hidden afterwards.
    virtual void apply(const CardWindowState& state, const CardWindowState& previous) = 0;
    /// Once the window is on screen: where the keyboard goes.
    virtual void focusInput(const CardWindowState& /*state*/) {}
    /// Whether "Annuler" keeps what the window system holds for the window (a window asked for
    /// often shows again at once); the others give it back.
    [[nodiscard]] virtual bool keepsNativeWindow() const { return false; }
    /// Places the message line and the buttons. A message longer than its line takes the room
    /// down to the buttons, then up over the rows not shown, no higher than `roomTop` (the
    /// picture's header ends there).
    void placeCommon(QRect message, QRect ok, QRect cancel, int roomTop);
    /// Enter in the list answers "Valider" under every platform theme; the arrows stay the
    /// list's. Some themes count Enter among the keys that press a control, and a list then
    /// opens its drop-down instead.
    void validateOnEnter(QComboBox& list);

    bool eventFilter(QObject* watched, QEvent* event) override;

    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    /// Escape answers as "Annuler", Enter in a list as "Valider", Enter on a button presses it.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    /// Sizes the message line to its text.
    void fitMessage();

    /// The window's picture, read when it is to be shown: one copy of a picture for all the
    /// windows that show it, given back with the native window.
    void holdPicture();

    QString backgroundFile_;
    std::shared_ptr<const QPixmap> background_;
    QRect messagePlace_;
    int roomTop_ = 0;
    QLabel* message_;
    QPushButton* ok_;
    QPushButton* cancel_;
    CardWindowState drawn_;
};

/// Runs a window handler, logging what it throws (nothing leaves a Qt slot).
void runHandler(const std::function<void()>& handler) noexcept;

}  // namespace mivora::desktop::qt
