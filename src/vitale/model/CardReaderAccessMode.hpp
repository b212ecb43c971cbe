#pragma once
#include <boost/describe/enum.hpp>

namespace mivora::vitale::model {

/// How the library reaches a reader.
enum class CardReaderAccessMode { Full_PCSC, GALSS_PCSC, GALSS_TL, GALSS_RAC };
BOOST_DESCRIBE_ENUM(CardReaderAccessMode, Full_PCSC, GALSS_PCSC, GALSS_TL, GALSS_RAC)

}  // namespace mivora::vitale::model
