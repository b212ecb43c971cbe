#pragma once
#include <boost/describe/enum.hpp>

namespace mivora::cps {

/// The role of a card key and of its certificate; travels by name.
enum class IgcSanteAlias { AUTHENTIFICATION, SIGNATURE };
BOOST_DESCRIBE_ENUM(IgcSanteAlias, AUTHENTIFICATION, SIGNATURE)

}  // namespace mivora::cps
