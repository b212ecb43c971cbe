/*
 * Changes the process-wide environment and undoes it on destruction. Both changing methods save
 * the old state through remember before they touch the variable, and the destructor replays that
 * list.
 */
#include "common/ScopedEnvironment.hpp"

#include <stdlib.h>

#include <algorithm>
#include <ranges>

namespace testing_support {

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto& [name, value] : std::views::reverse(saved_)) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

ScopedEnvironment& ScopedEnvironment::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

ScopedEnvironment& ScopedEnvironment::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
}

void ScopedEnvironment::remember(const std::string& name) {
    // Only the value from before the first change is worth restoring.
    if (std::ranges::any_of(saved_, [&](const auto& entry) { return entry.first == name; })) return;
    const char* value = std::getenv(name.c_str());
    // An empty optional records a variable that was unset, kept apart from one set to empty text.
    // The text is copied since getenv's pointer may not survive the next change.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

}  // namespace testing_support
