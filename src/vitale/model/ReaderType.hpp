#pragma once
#include <boost/describe/enum.hpp>

namespace mivora::vitale::model {

/// What a reader holds, as the library reports it.
enum class ReaderType { PAS_DE_CARTE, TYPE_VITALE, TYPE_CPS, AUTRE, NON_RENSEIGNE };
BOOST_DESCRIBE_ENUM(ReaderType, PAS_DE_CARTE, TYPE_VITALE, TYPE_CPS, AUTRE, NON_RENSEIGNE)

}  // namespace mivora::vitale::model
