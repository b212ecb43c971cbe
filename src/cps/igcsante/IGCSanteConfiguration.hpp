#pragma once
#include "cps/igcsante/CertificateFetcher.hpp"

namespace mivora::cps::igcsante {

/// Builds the certificate fetcher.
class IGCSanteConfiguration {
  public:
    [[nodiscard]] CertificateFetcher httpGetter() const { return {}; }
};

}  // namespace mivora::cps::igcsante
