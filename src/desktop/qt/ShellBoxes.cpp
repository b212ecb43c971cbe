/*
 * Turns the port's plain strings and pictures into Qt values for the about box, the proxy form and
 * the diagnosis window, and turns the proxy answer back into plain strings.
 */
#include "desktop/qt/ShellBoxes.hpp"

#include <QImage>

#include "desktop/qt/AboutBox.hpp"
#include "desktop/qt/DiagnosisWindow.hpp"
#include "desktop/qt/ProxyForm.hpp"

namespace mivora::desktop::qt {

namespace {
QString text(const std::string& s) { return QString::fromStdString(s); }

// argb must hold width times height values, row after row from the top: with a width of 10, pixel
// (2, 1) is value 1 * 10 + 2 = 12. The index is computed in size_t, so a large picture does not
// overflow int.
QImage image(const Picture& p) {
    QImage out(p.width, p.height, QImage::Format_ARGB32);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            out.setPixel(x, y,
                         p.argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) +
                                static_cast<std::size_t>(x)]);
    return out;
}
}  // namespace

void showShellRichMessage(const RichMessage& box) {
    std::vector<AboutPiece> pieces;
    pieces.reserve(box.pieces.size());
    for (const auto& piece : box.pieces)
        pieces.push_back({text(piece.text),
                          piece.image ? std::optional<QImage>(image(*piece.image)) : std::nullopt});
    QFont font(text(box.fontFamily));
    font.setPixelSize(box.fontSize);
    AboutBox::open(text(box.title), QImage(text(":/" + box.picture)), font, pieces);
}

std::optional<ProxyFields> askShellProxy(const ProxyFields& current) {
    auto answer = ProxyForm::ask(text(current.host), text(current.port));
    // No answer stays distinct from an answer whose fields are empty.
    if (!answer) return std::nullopt;
    return ProxyFields{answer->host.toStdString(), answer->port.toStdString()};
}

void showShellDiagnosis(const DiagnosisView& view) {
    DiagnostiquePanel::Rows rows;
    for (const auto& [description, status] : view.rows)
        rows.emplace_back(text(description), text(status));
    showDiagnosis(text(view.reportAsString), rows);
}

}  // namespace mivora::desktop::qt
