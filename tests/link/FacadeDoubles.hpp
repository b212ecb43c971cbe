/*
 * Answers the agent's card calls with values a test has set, and keeps a text record of them. A
 * logged method adds its text first, then runs the hook, and only then reads the field it returns,
 * so a hook can hold the answer back, change it or throw in its place. Both doubles refer to a log
 * they do not own, so one log shared by the two gives the order of calls across both cards. The
 * log has its own mutex but the answer fields have none: a test sets them before the agent's
 * threads can read them.
 */
#pragma once
// Recording doubles of the two card facades: every call is logged as text ("readInfo(true)");
// a hook may block or throw at a given call.
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cps/CpsFacade.hpp"
#include "vitale/VitaleFacade.hpp"

namespace linktest {

class CallLog {
  public:
    /// Sets what runs before a call returns; it may block or throw. Under the lock: the calls come
    /// from the agent's threads, which may see the change only through a socket.
    void setHook(std::function<void(const std::string& call)> hook) {
        std::lock_guard l(mutex_);
        hook_ = std::move(hook);
    }

    // The text is stored before the hook runs, so calls() already shows a call that is still
    // blocked in its hook or that ends by throwing.
    void add(std::string call) {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard l(mutex_);
            calls_.push_back(call);
            // Copied under the lock and run after its release: a hook that blocks holds up its own
            // caller, while other threads can still use the log, and a hook may itself call
            // calls(), clear() or setHook(). A call that already has its copy runs the old hook
            // even if setHook() replaces it meanwhile.
            hook = hook_;
        }
        // An empty std::function would throw when called, so without a hook the call simply goes
        // on. What the hook throws passes through the facade method to its caller.
        if (hook) hook(call);
    }
    // Returns a copy: a test can walk through it while other threads go on adding calls.
    std::vector<std::string> calls() const {
        std::lock_guard l(mutex_);
        return calls_;
    }
    // Forgets the calls but keeps the hook.
    void clear() {
        std::lock_guard l(mutex_);
        calls_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::function<void(const std::string&)> hook_;
};

inline std::string aliasName(mivora::cps::IgcSanteAlias a) {
    return std::string(mivora::support::enumName(a));
}

class CpsDouble : public mivora::cps::CpsFacade {
  public:
    // The log must outlive the double.
    CallLog& log;
    explicit CpsDouble(CallLog& l) : log(l) {}

    // Empty until a test sets it: getCertificate() then answers that there is none.
    std::optional<mivora::cps::X509Certificate> certificate;
    bool available = true;
    bool logged = false;
    mivora::cps::model::CpsCardInfo card;
    std::vector<mivora::cps::model::CardReaderInfo> readers;
    mivora::support::Bytes signature{1, 2, 255};

    std::optional<mivora::cps::X509Certificate> getCertificate(
        mivora::cps::IgcSanteAlias alias) override {
        log.add("getCertificate(" + aliasName(alias) + ")");
        return certificate;
    }
    mivora::support::Bytes sign(mivora::cps::IgcSanteAlias alias,
                                std::span<const std::uint8_t> data,
                                std::optional<SupportedAlgorithm> algorithm) override {
        // The size of the data is logged, not its bytes: 32 bytes without an algorithm give a text
        // ending in ",32,null)".
        log.add("sign(" + aliasName(alias) + "," + std::to_string(data.size()) + "," +
                std::string(algorithm ? mivora::support::enumName(*algorithm) : "null") + ")");
        return signature;
    }
    mivora::cps::model::CpsCardInfo readInfo() override {
        // The empty parentheses tell this overload from the one below, which logs "readInfo(true)"
        // or "readInfo(false)".
        log.add("readInfo()");
        return card;
    }
    void close() override { log.add("cps.close()"); }
    // Neither kept nor logged: this double never calls a listener.
    void addListener(mivora::cps::CpsListener&) override {}
    std::optional<mivora::support::Bytes> findObject(std::string_view) override {
        return std::nullopt;
    }
    std::vector<mivora::cps::model::CardReaderInfo> getAvailableReaders() override {
        log.add("getAvailableReaders()");
        return readers;
    }
    std::vector<std::optional<mivora::cps::X509Certificate>> getCertificationChain(
        mivora::cps::IgcSanteAlias) override {
        return {};
    }
    std::shared_ptr<mivora::cps::PinProvider> getPinProvider() override { return nullptr; }
    mivora::cps::security::CpsPrivateKey getPrivateKey(mivora::cps::IgcSanteAlias alias) override {
        return mivora::cps::security::CpsPrivateKey(alias);
    }
    bool isAvailable() override {
        log.add("isAvailable()");
        return available;
    }
    bool isLogged() override {
        log.add("isLogged()");
        return logged;
    }
    mivora::cps::model::CpsCardInfo readInfo(bool withActivitySelected) override {
        log.add(std::string("readInfo(") + (withActivitySelected ? "true" : "false") + ")");
        return card;
    }
    void selectReader(std::optional<std::int64_t> id) override {
        // Reader 3 is logged as "selectReader(3)", no reader as "selectReader(null)".
        log.add("selectReader(" + (id ? std::to_string(*id) : std::string("null")) + ")");
    }
    void setPin(std::string_view pin) override { log.add("cps.setPin(" + std::string(pin) + ")"); }
};

class VitaleDouble : public mivora::vitale::VitaleFacade {
  public:
    CallLog& log;
    explicit VitaleDouble(CallLog& l) : log(l) {}

    // One answer for the three card reads and for getAvailableReaders(): to tell them apart, a
    // test looks at the log or changes this field from a hook.
    mivora::vitale::model::Acknowledge acknowledge;
    mivora::vitale::model::InformationAPI information;

    void close() override { log.add("vitale.close()"); }
    mivora::vitale::model::Acknowledge getAvailableReaders() override {
        log.add("vitale.getAvailableReaders()");
        return acknowledge;
    }
    mivora::vitale::DialogProvider& getDialogProvider() override {
        // The method returns a reference and this double has no provider to refer to, so it
        // throws.
        throw std::logic_error("no dialogs here");
    }
    mivora::vitale::model::InformationAPI getInformationsAPI() override {
        log.add("getInformationsAPI()");
        return information;
    }
    mivora::vitale::model::Acknowledge readVitale(bool s) override { return read("readVitale", s); }
    mivora::vitale::model::Acknowledge readVitaleDonneesIdentification(bool s) override {
        return read("readVitaleDonneesIdentification", s);
    }
    mivora::vitale::model::Acknowledge readVitaleWithoutCps(bool s) override {
        return read("readVitaleWithoutCps", s);
    }
    // Leaves no trace in the log, unlike the same method of CpsDouble.
    void selectReader(const std::string&) override {}
    void setPin(std::optional<std::string_view> pin) override {
        // No PIN is logged as "vitale.setPin(null)", an empty one as "vitale.setPin()".
        log.add("vitale.setPin(" + std::string(pin.value_or("null")) + ")");
    }

  private:
    mivora::vitale::model::Acknowledge read(const std::string& name, bool s) {
        log.add(name + "(" + (s ? "true" : "false") + ")");
        return acknowledge;
    }
};

}  // namespace linktest
