#pragma once
#include <optional>

#include "desktop/ShellTypes.hpp"

namespace mivora::desktop::qt {

// The desktop shell's boxes drawn from the port's plain values; event thread only.

void showShellRichMessage(const RichMessage& box);
[[nodiscard]] std::optional<ProxyFields> askShellProxy(const ProxyFields& current);
void showShellDiagnosis(const DiagnosisView& view);

}  // namespace mivora::desktop::qt
