#pragma once
// The floor of a CPS card read, for the in-process bench and the read over the link: the bare
// PKCS#11 calls that fetch the objects a card read asks for, on a read-only session of the first
// card present.
#include <memory>
#include <string>
#include <vector>

#include "cps/CpsObjectNames.hpp"
#include "cps/internal/Pkcs11.hpp"

namespace cps_floor {

/// The CPS module the benches read the SoftHSM test card through.
inline constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";

class BareRead {
  public:
    /// On the module, initialised here unless it is already.
    explicit BareRead(std::shared_ptr<mivora::cps::internal::Pkcs11Module> module)
        : module_(std::move(module)), session_(firstCard(*module_)) {}

    /// The five fixed objects, the activities, and the search for the first missing activity;
    /// the bytes of their values.
    std::size_t run() {
        std::vector<std::string> labels = {"CPS_ID_CARD", "CPS_NAME_PS", "CPS_LANG_PS",
                                           "CPS_INFO_PS", "CPS_SIT_FACT"};
        for (int n = 1; n <= 3; ++n) labels.push_back(mivora::cps::activityObjectName(n));
        std::size_t bytes = 0;
        CK_OBJECT_CLASS cls = CKO_DATA;
        for (auto& label : labels) {
            CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls},
                                     {CKA_LABEL, label.data(), label.size()}};
            auto found = session_.findObjects(search, 1);
            if (found.empty()) break;
            bytes += session_.attribute(found.front(), CKA_VALUE)->size();
        }
        return bytes;
    }

  private:
    static mivora::cps::internal::Pkcs11Session firstCard(
        const mivora::cps::internal::Pkcs11Module& module) {
        (void)module.initialize();
        return module.openReadOnlySession(module.slotList(true).front());
    }

    std::shared_ptr<mivora::cps::internal::Pkcs11Module> module_;
    mivora::cps::internal::Pkcs11Session session_;
};

/// What CPS_IS_AVAILABLE asks of the module, as the token layer asks it: the reader list, then
/// each reader's state.
class ReaderQuery {
  public:
    explicit ReaderQuery(std::shared_ptr<mivora::cps::internal::Pkcs11Module> module)
        : module_(std::move(module)) {
        (void)module_->initialize();
    }

    [[nodiscard]] bool run() const {
        bool present = false;
        for (auto slot : module_->slotList(false))
            present = present || (module_->slotInfo(slot).flags & CKF_TOKEN_PRESENT) != 0;
        return present;
    }

  private:
    std::shared_ptr<mivora::cps::internal::Pkcs11Module> module_;
};

}  // namespace cps_floor
