/*
 * Builds a reader's display text, writing "null" for an id or name not set.
 */
#include "cps/model/CardReaderInfo.hpp"

namespace mivora::cps::model {

std::string CardReaderInfo::displayLine() const {
    return (id ? std::to_string(*id) : std::string("null")) + " - " + name.value_or("null") +
           (cardPresent ? " (présente)" : " (absente)");
}

}  // namespace mivora::cps::model
