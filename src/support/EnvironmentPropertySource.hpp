#pragma once
#include <string>

#include "support/Configuration.hpp"

namespace mivora::support {

/// The process environment with relaxed names: a variable stands for a key when its name is the
/// key, or the key with its dots, its dashes or both turned into underscores, in the key's own
/// case or in upper case. Read live, so later changes of the environment are seen.
class EnvironmentPropertySource final : public PropertySource {
  public:
    [[nodiscard]] const std::string& name() const override { return name_; }
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const override;

  private:
    std::string name_ = "systemEnvironment";
};

}  // namespace mivora::support
