#pragma once
#include "cps/CpsExceptions.hpp"

namespace mivora::cps::internal {

/// No card session was ever opened.
class UninitializedException : public CpsException {
  public:
    UninitializedException() : CpsException("CPS\u00A0session not initialized") {}
};

}  // namespace mivora::cps::internal
