#pragma once
// The SoftHSM test card (built once per test process in a private folder) and a wrapped
// function list of its module that records calls and fails chosen ones.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cps/PinProvider.hpp"
#include "cps/internal/Pkcs11.hpp"
#include "support/Records.hpp"

namespace cpstest {

struct TestToken {
    std::string dir;  // holds work/{SIG,AUT}.{pem,crt} and softhsm2.conf
    std::string modulePath;

    static const TestToken& get();
    [[nodiscard]] mivora::support::Bytes file(const std::string& name) const;
};

struct Faults {
    std::map<std::string, CK_RV> fail;           // function → value returned in place of the call
    bool noToken = false;                        // slots report no card
    std::optional<std::string> slotDescription;  // replaces every slot's description
    std::vector<std::string> hiddenLabels;       // data objects the searches do not find
    std::vector<CK_MECHANISM_TYPE> hiddenMechanisms;  // neither listed nor accepted by C_SignInit
    std::vector<std::string> calls;                   // wrapped functions called, in order

    [[nodiscard]] int count(const std::string& function) const;
};

Faults& faults();
/// The SoftHSM module seen through the wrapped function list.
std::shared_ptr<mivora::cps::internal::Pkcs11Module> wrappedModule();

/// A PIN provider that answers from a script ("<cancel>" cancels; the last answer repeats) and
/// picks activity `choice`.
class ScriptedPins final : public mivora::cps::PinProvider::WithSelectActivity {
  public:
    explicit ScriptedPins(std::vector<std::optional<std::string>> pins) : pins_(std::move(pins)) {}
    std::optional<mivora::support::SecretText> getPin() override;
    void showError(std::string_view message) override { shown.emplace_back(message); }
    int selectActivity(const std::vector<mivora::cps::model::CpsCardInfo::CpsActivityPs>&) override;

    int asked = 0;
    int choice = 1;
    std::vector<std::string> shown;
    std::function<void()> whileChoosing;
    std::function<void()> whileAsking;

  private:
    std::vector<std::optional<std::string>> pins_;
};

}  // namespace cpstest
