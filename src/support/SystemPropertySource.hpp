#pragma once
#include <string>

#include "support/Configuration.hpp"

namespace mivora::support {

/// The process-wide system properties as a configuration source, read live.
class SystemPropertySource final : public PropertySource {
  public:
    [[nodiscard]] const std::string& name() const override { return name_; }
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const override;
    [[nodiscard]] bool isLiteral(std::string_view key) const override;

  private:
    std::string name_ = "systemProperties";
};

}  // namespace mivora::support
