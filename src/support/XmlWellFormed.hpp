#pragma once
// The well-formedness check of XML 1.0 documents, run before a document is parsed into a tree.
#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace mivora::support {

/// A document that is not well formed, or does not fit the record it is read into.
class XmlReadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// How the check passes over the bytes: by the widest vector steps the processor has (32 bytes with
/// AVX2, 16 with SSE2), by 16-byte steps whatever it has, or one byte at a time (all give the same
/// verdict).
enum class XmlScanPath { Simd, Sse2, Plain };

/// Checks a whole document in UTF-8 (its bytes checked as well) against XML 1.0 well-formedness, as
/// a conforming non-validating parser that reads no external entity would: characters, names, tags
/// and their nesting, one root, references (only the predefined entities and character references
/// resolve, since no document type is processed), comments, processing instructions, CDATA
/// sections, the declaration, and the syntax of a document type declaration with its internal
/// subset. Trailing NULs, which the library leaves after the document, are cut off; anything else
/// after a NUL is refused. Returns the length without them; throws XmlReadError naming the fault.
///
/// Namespaces are not looked at: an undeclared prefix, a name with two colons or two attributes
/// with the same expanded name are faults of the Namespaces in XML recommendation, not of
/// XML 1.0, and are read as plain names.
[[nodiscard]] std::size_t checkWellFormed(std::string_view utf8,
                                          XmlScanPath path = XmlScanPath::Simd);

}  // namespace mivora::support
