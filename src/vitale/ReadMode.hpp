#pragma once

namespace mivora::vitale {

/// What one card read takes in: the CPS check, and which library read call gives the card.
enum class ReadMode {
    /// `readVitale`: both readers declared, the CPS card controlled, `Lec_LectureVitale`.
    WithCps = 1,
    /// `readVitaleWithoutCps`: the Vitale reader only, `Lec_LectureVitale`.
    WithoutCps = 2,
    /// `readVitaleDonneesIdentification`: the Vitale reader only, the identification read.
    Identification = 3,
};

}  // namespace mivora::vitale
