/*
 * Keeps the notification-area icons by id and makes the real tray icon of each once the display
 * has an area for it. An icon added too early stays in the map as plain data; when the area
 * reports itself, the waiting ones are made in id order. After the first is made, the area is no
 * longer asked and later icons are made at once. Message boxes are shown from here too, without
 * waiting for an answer.
 */
#include "desktop/qt/QtShell.hpp"

#include <QIcon>
#include <QMessageBox>
#include <QPixmap>
#include <utility>

#include "desktop/qt/QtTray.hpp"
#include "desktop/qt/TrayArea.hpp"
#include "support/Guarded.hpp"

namespace mivora::desktop::qt {

namespace {
QString text(const std::string& s) { return QString::fromStdString(s); }

QString resource(const std::string& picture) { return text(":/" + picture); }

QMessageBox::Icon standardIcon(BoxKind kind) {
    switch (kind) {
        case BoxKind::warning:
            return QMessageBox::Warning;
        case BoxKind::error:
            return QMessageBox::Critical;
        case BoxKind::question:
            return QMessageBox::Question;
        case BoxKind::information:
            break;
    }
    // Reached by information and by a value outside the enumeration, so each path returns an icon.
    return QMessageBox::Information;
}

// A picture that is not named, or that does not load, falls back on the standard icon of the box's
// kind.
void decorate(QMessageBox& box, const MessageBox& what) {
    box.setWindowTitle(text(what.title));
    box.setText(text(what.text));
    QPixmap picture;
    if (!what.picture.empty() && picture.load(resource(what.picture)))
        box.setIconPixmap(picture);
    else
        box.setIcon(standardIcon(what.kind));
}
}  // namespace

// area_ is the last member: the map and the flag its callback uses exist before it and outlive it.
QtShell::QtShell() : area_(std::make_unique<TrayArea>([this] { onAreaAppeared(); })) {}
QtShell::~QtShell() = default;

bool QtShell::trayAreaPresent() const { return area_->present(); }

std::string QtShell::trayAreaMissing() const {
    return "the display has no notification area (" + area_->missing() +
           "); the icon is added when one appears";
}

void QtShell::addTrayIcon(TrayIconId id, TrayIcon icon) {
    auto& entry = icons_[id];
    entry.icon = std::move(icon);
    if (traysMade_ || area_->present()) makeTray(entry);
}

void QtShell::onAreaAppeared() {
    // An announcement is only a hint, so the area is asked again. The flag keeps a second
    // announcement from making the icons twice.
    if (traysMade_ || !area_->present()) return;
    for (auto& [id, icon] : icons_) makeTray(icon);
}

void QtShell::makeTray(Icon& entry) {
    traysMade_ = true;
    const auto& icon = entry.icon;
    std::vector<TrayEntry> entries;
    for (const auto& item : icon.menu) {
        std::optional<QFont> font;
        if (item.font) {
            // Sizes in pixels, as the menu's artwork was laid out.
            font = QFont(text(item.font->family));
            font->setPixelSize(item.font->size);
        }
        // The action is copied, so the menu does not depend on the TrayIcon it was built from.
        entries.push_back({item.separator, text(item.label), font, [action = item.action] {
                               support::guarded("Menu action failed", [&] {
                                   if (action) action();
                               });
                           }});
    }
    std::function<void()> activated;
    if (icon.onActivated)
        activated = [a = icon.onActivated] {
            support::guarded("Icon action failed", [&] {
                if (a) a();
            });
        };
    entry.tray = std::make_unique<QtTray>(text(icon.tooltip), QImage(resource(icon.picture)),
                                          entries, std::move(activated));
    entry.tray->icon().show();
}

void QtShell::removeTrayIcon(TrayIconId id) {
    auto it = icons_.find(id);
    if (it == icons_.end()) return;
    if (it->second.tray) it->second.tray->remove();
    icons_.erase(it);
}

void QtShell::removeTrayIcons(const Tray::IconTaken& taken) {
    // The map is emptied first: a `taken` that calls back into the shell cannot disturb this loop.
    auto icons = std::exchange(icons_, {});
    for (auto& [id, icon] : icons) {
        if (!icon.tray) continue;
        icon.tray->remove();
        if (taken) support::guarded("", [&] { taken(icon.icon.tooltip); });
    }
}

void QtShell::showMessage(const MessageBox& what) {
    auto* box = new QMessageBox();
    // Nothing else owns the box: closing it deletes it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    decorate(*box, what);
    box->setModal(false);
    box->show();
}

}  // namespace mivora::desktop::qt
