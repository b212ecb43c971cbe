// The Vitale card reader's entry, judged by Expat, a conforming parser, both ways:
// - a document that Expat refuses is refused, with a clear error (XmlReadError) and nothing else
//   thrown;
// - a document that Expat reads is read, into the tree Expat sees (names, attributes, texts),
//   unless it has a document type, where the reader refuses more (entities).
// Expat is given the encodings the reader reads (decoded by the reader's own tables where Expat
// does not know the name), and the rule of XML 1.0 it leaves out: a byte-order mark and a declared
// encoding that disagree make the document not well formed. The reader may also refuse a mapping
// fault, which the tree does not show.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "Quiet.hpp"
#include "common/ExpatOracle.hpp"
#include "support/XmlMapping.hpp"
#include "vitale/internal/VitaleXmlMapper.hpp"

using mivora::fuzz::fail;
using mivora::fuzz::require;
namespace support = mivora::support;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    mivora::fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span bytes(data, size);
    bool read = true;
    try {
        (void)mivora::vitale::internal::VitaleXmlMapper().readValue(bytes);
    } catch (const support::XmlReadError&) {
        read = false;
    }
    const auto expat =
        testing_support::readWithExpat(std::string(reinterpret_cast<const char*>(data), size));
    if (read) require(expat.wellFormed(), "a document Expat refuses was read");
    if (!expat.wellFormed() || expat.documentType) return 0;
    try {
        // The card reader's parse: its texts are trimmed by the mapping, as in the tree compared.
        const auto doc = support::parseXml(bytes, {});
        require(testing_support::treeOf(doc.document_element()) == expat.root,
                "a document was read into another tree than Expat's");
    } catch (const support::XmlReadError&) {
        fail("a document Expat reads was refused");
    }
    return 0;
}
