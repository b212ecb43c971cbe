// The Vitale card reader's entry: a document that Expat, a conforming parser, refuses is
// refused, with a clear error (XmlReadError) and nothing else thrown. Expat is given the
// encodings the reader reads (decoded by the reader's own tables where Expat does not know the
// name); the reader may refuse more (a document type, a version other than 1.x, a mapping
// fault).
#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Quiet.hpp"
#include "support/Encoding.hpp"
#include "support/XmlMapping.hpp"
#include "vitale/internal/VitaleXmlMapper.hpp"

using mivora::fuzz::require;
namespace support = mivora::support;

namespace {
/// The document as the reader takes it: without the NULs the library leaves after it (whole
/// code units of a UTF-16 document, and an odd one).
std::string withoutTrailingNuls(std::string doc) {
    const auto* b = reinterpret_cast<const unsigned char*>(doc.data());
    const bool wide =
        doc.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF) ||
                            (b[0] == '<' && b[1] == 0) || (b[0] == 0 && b[1] == '<'));
    if (!wide) return doc.substr(0, doc.find_last_not_of('\0') + 1);
    if (doc.size() % 2 == 1 && doc.back() == '\0') doc.pop_back();
    while (doc.size() >= 2 && doc[doc.size() - 1] == '\0' && doc[doc.size() - 2] == '\0')
        doc.resize(doc.size() - 2);
    return doc;
}

/// The encoding the declaration names, read as the bytes stand (8-bit documents). A declaration
/// is "<?xml" and a blank: "<?xmlfoo" starts a processing instruction.
std::optional<std::string> declaredName(std::string_view doc) {
    if (!doc.starts_with("<?xml") || doc.size() < 6 ||
        std::string_view(" \t\r\n").find(doc[5]) == std::string_view::npos)
        return std::nullopt;
    auto decl = doc.substr(0, doc.find("?>"));
    auto at = decl.find("encoding");
    if (at == std::string_view::npos) return std::nullopt;
    auto q = decl.find_first_of("\"'", at);
    if (q == std::string_view::npos) return std::nullopt;
    auto close = decl.find(decl[q], q + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(decl.substr(q + 1, close - q - 1));
}

/// Whether Expat finds the bytes well-formed. A name the reader knows as an alias of an
/// encoding Expat knows under another name is handed to Expat as that name; a document in an
/// encoding Expat does not know (Windows-1252, UTF-7) is handed to it decoded to UTF-8 by the
/// reader's own tables, when they decode it.
bool expatAccepts(const std::string& input) {
    auto doc = withoutTrailingNuls(input);
    std::optional<std::string> protocol;
    if (auto named = declaredName(doc)) {
        const auto canonical = support::canonicalEncoding(*named);
        bool known = false;
        for (const char* name :
             {"UTF-8", "UTF-16", "UTF-16BE", "UTF-16LE", "ISO-8859-1", "US-ASCII"})
            known = known || canonical == name;
        if (known && canonical != *named) protocol = canonical;
        if (!known) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(doc.data());
            if (auto utf8 = support::toUtf8(std::span(bytes, doc.size()), *named)) {
                doc = std::move(*utf8);
                protocol = "UTF-8";
            }
        }
    }
    XML_Parser parser = XML_ParserCreate(protocol ? protocol->c_str() : nullptr);
    const bool ok =
        XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    mivora::fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool read = true;
    try {
        (void)mivora::vitale::internal::VitaleXmlMapper().readValue(std::span(data, size));
    } catch (const support::XmlReadError&) {
        read = false;
    }
    if (read)
        require(expatAccepts(std::string(reinterpret_cast<const char*>(data), size)),
                "a document Expat refuses was read");
    return 0;
}
