#pragma once
#include <boost/describe/enum.hpp>

namespace mivora::cps {

/// Error names a provider may recognise in a shown message.
enum class Errors { NO_READER, NO_CARD, INIT_ERROR, PIN_ERROR, NO_PIN_ERROR, PIN_LOCKED_ERROR };
BOOST_DESCRIBE_ENUM(Errors, NO_READER, NO_CARD, INIT_ERROR, PIN_ERROR, NO_PIN_ERROR,
                    PIN_LOCKED_ERROR)

}  // namespace mivora::cps
