#pragma once
// A process-wide registry of signature providers: a provider has a name, a version and signature
// services; code asks the registry for an algorithm from a named provider.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cps/X509Certificate.hpp"
#include "cps/security/CpsPrivateKey.hpp"
#include "support/Records.hpp"

namespace mivora::cps::security {

class NoSuchAlgorithmError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A signature engine, one per use.
class SignatureSpi {
  public:
    virtual ~SignatureSpi() = default;
    virtual void engineInitSign(const PrivateKey& key) = 0;
    virtual void engineUpdate(std::span<const std::uint8_t> bytes, std::size_t offset,
                              std::size_t length) = 0;
    virtual void engineUpdate(std::uint8_t byte) = 0;
    virtual support::Bytes engineSign() = 0;
    virtual void engineInitVerify(const X509Certificate& certificate) = 0;
    virtual bool engineVerify(std::span<const std::uint8_t> signature) = 0;
};

class Provider;

/// One service of a provider.
struct Service {
    const Provider* provider = nullptr;
    std::string type;
    std::string algorithm;
    std::string className;
    std::function<std::unique_ptr<SignatureSpi>()> newInstance;
};

class Provider {
  public:
    Provider(std::string name, std::string version, std::string info)
        : name_(std::move(name)), version_(std::move(version)), info_(std::move(info)) {}
    virtual ~Provider() = default;

    [[nodiscard]] const std::string& getName() const { return name_; }
    [[nodiscard]] const std::string& getVersionStr() const { return version_; }
    [[nodiscard]] const std::string& getInfo() const { return info_; }
    [[nodiscard]] const std::vector<Service>& getServices() const { return services_; }

  protected:
    void putService(Service service) { services_.push_back(std::move(service)); }

  private:
    std::string name_, version_, info_;
    std::vector<Service> services_;
};

/// The process-wide provider registry. Thread-safe.
class Security {
  public:
    [[nodiscard]] static std::shared_ptr<Provider> getProvider(std::string_view name);
    /// Adds at the last position; refused (returns -1) when a provider of that name is there.
    static int addProvider(std::shared_ptr<Provider> provider);
    static void removeProvider(std::string_view name);
    /// A new engine for the algorithm (case ignored) from the named provider.
    [[nodiscard]] static std::unique_ptr<SignatureSpi> getSignature(std::string_view algorithm,
                                                                    std::string_view provider);
};

}  // namespace mivora::cps::security
