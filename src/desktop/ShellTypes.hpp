#pragma once
// The plain values of the desktop shell's boxes: the About box, the proxy form, the diagnosis.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mivora::desktop {

/// A picture as ARGB pixels, row by row.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;
};

/// A box holding styled text (one font) with inline pictures; not modal, one OK button, the
/// program's picture as its icon.
struct RichMessage {
    std::string title;
    /// A picture of the program's resources ("images/48.png").
    std::string picture;
    std::string fontFamily;
    int fontSize = 12;
    struct Piece {
        std::string text;
        std::optional<Picture> image;
    };
    std::vector<Piece> pieces;
};

/// The proxy form's two fields, as text.
struct ProxyFields {
    std::string host;
    std::string port;
    bool operator==(const ProxyFields&) const = default;
};

/// The diagnosis window: the status table and the report's JSON text.
struct DiagnosisView {
    std::vector<std::pair<std::string, std::string>> rows;
    std::string reportAsString;
};

}  // namespace mivora::desktop
