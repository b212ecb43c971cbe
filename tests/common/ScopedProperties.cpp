/*
 * Changes entries of the shared SystemProperties instance and undoes them on destruction. The
 * changing methods call remember first, because after the change the earlier value could no longer
 * be read.
 */
#include "common/ScopedProperties.hpp"

#include <algorithm>
#include <ranges>

#include "support/SystemProperties.hpp"

namespace testing_support {

using mivora::support::SystemProperties;

ScopedProperties::~ScopedProperties() {
    for (const auto& [key, value] : std::views::reverse(saved_)) {
        if (value)
            SystemProperties::instance().set(key, *value);
        else
            SystemProperties::instance().erase(key);
    }
}

ScopedProperties& ScopedProperties::set(const std::string& key, const std::string& value) {
    remember(key);
    SystemProperties::instance().set(key, value);
    return *this;
}

ScopedProperties& ScopedProperties::erase(const std::string& key) {
    remember(key);
    SystemProperties::instance().erase(key);
    return *this;
}

void ScopedProperties::remember(const std::string& key) {
    // Only the value from before the first change is worth restoring.
    if (std::ranges::any_of(saved_, [&](const auto& entry) { return entry.first == key; })) return;
    // A key without a value is saved as an empty optional, which makes the destructor erase it
    // instead of setting it to empty text.
    saved_.emplace_back(key, SystemProperties::instance().get(key));
}

}  // namespace testing_support
