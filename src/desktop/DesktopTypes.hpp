#pragma once
// The plain values that cross the desktop port.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mivora::desktop {

/// Names one notification-area icon of the process.
using TrayIconId = int;

/// A font of a menu entry: family and size in points, plain.
struct MenuFont {
    std::string family;
    int size = 12;
    bool operator==(const MenuFont&) const = default;
};

/// One entry of a notification-area menu; its action runs on the event thread.
struct MenuEntry {
    std::string label;
    std::function<void()> action;
    /// A separator line in place of an entry (label and action unused).
    bool separator = false;
    /// Without one, the toolkit's menu font.
    std::optional<MenuFont> font;
};

/// A notification-area icon: a picture of the program's resources ("images/16X16.png"),
/// scaled to the area's size, an optional tooltip and a menu.
struct TrayIcon {
    std::string picture;
    std::string tooltip;
    std::vector<MenuEntry> menu;
    /// Runs on the event thread when the icon itself is activated (may be empty).
    std::function<void()> onActivated;
};

enum class BoxKind { information, warning, error, question };

/// A standard box: title, text (plain, or simple markup starting with "<html>"), an optional
/// picture of the program's resources shown as its icon.
struct MessageBox {
    std::string title;
    std::string text;
    BoxKind kind = BoxKind::information;
    std::string picture;
};

/// A card reader as a card window lists it.
struct ReaderEntry {
    /// What the card side knows the reader by (reported back when it is selected).
    std::string id;
    /// The line shown in the list.
    std::string text;
    bool cardPresent = false;
    /// The card in it is a Vitale card, or a CPS card, as the reading library tells.
    bool vitaleCard = false;
    bool cpsCard = false;
};

/// How the CPS PIN window reaches the card side: the readers as they are now, and the reader
/// the user selects (called on the caller's thread or on the event thread).
struct ReaderAccess {
    std::function<std::vector<ReaderEntry>()> list;
    std::function<void(const std::string& id)> select;
};

}  // namespace mivora::desktop
