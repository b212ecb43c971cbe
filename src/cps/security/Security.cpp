/*
 * Keeps the process's providers in one list guarded by one mutex, in order of registration and
 * with unique names. Lookups return shared ownership, so a provider removed by another thread
 * stays valid for whoever already holds it.
 */
#include "cps/security/Security.hpp"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <mutex>

namespace mivora::cps::security {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Provider>> providers;
};

Registry& registry() {
    // Built on first use, which C++ makes thread-safe, so the registry also works when called from
    // another file's static initialisation.
    static Registry r;
    return r;
}

}  // namespace

std::shared_ptr<Provider> Security::getProvider(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& p : r.providers)
        if (p->getName() == name) return p;
    return nullptr;
}

int Security::addProvider(std::shared_ptr<Provider> provider) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& p : r.providers)
        if (p->getName() == provider->getName()) return -1;
    r.providers.push_back(std::move(provider));
    // The result is the new provider's position counted from 1: the first one added gets 1, the
    // next 2.
    return static_cast<int>(r.providers.size());
}

void Security::removeProvider(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.providers, [&](const auto& p) { return p->getName() == name; });
}

std::unique_ptr<SignatureSpi> Security::getSignature(std::string_view algorithm,
                                                     std::string_view provider) {
    // The mutex is free again once this returns, so the factory below may itself call the registry
    // without deadlock; the local pointer keeps the provider alive meanwhile.
    auto p = getProvider(provider);
    if (!p) throw NoSuchAlgorithmError("no provider " + std::string(provider));
    for (const auto& s : p->getServices())
        if (s.type == "Signature" && boost::algorithm::iequals(s.algorithm, algorithm))
            return s.newInstance();
    throw NoSuchAlgorithmError(std::string(algorithm) + " Signature not available from " +
                               std::string(provider));
}

}  // namespace mivora::cps::security
