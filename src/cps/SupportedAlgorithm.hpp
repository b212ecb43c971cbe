#pragma once
#include <boost/describe/enum.hpp>

namespace mivora::cps {

/// The signature algorithms the card offers; travels by name.
enum class SupportedAlgorithm { SHA256WithRSA };
BOOST_DESCRIBE_ENUM(SupportedAlgorithm, SHA256WithRSA)

}  // namespace mivora::cps
