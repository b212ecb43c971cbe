#pragma once
// One frame of a failure's call chain, in the shape the backend expects of an error trace.
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "support/Records.hpp"

namespace mivora::support {

struct StackFrame {
    std::optional<std::string> classLoaderName;
    std::optional<std::string> moduleName;
    std::optional<std::string> moduleVersion;
    std::optional<std::string> methodName;
    std::optional<std::string> fileName;
    std::int32_t lineNumber = 0;
    std::string className;
    bool nativeMethod = false;

    bool operator==(const StackFrame&) const = default;

    /// The frame of the code that calls this (where a failure is raised).
    static StackFrame here(std::string className,
                           std::source_location where = std::source_location::current()) {
        StackFrame f;
        f.methodName = where.function_name();
        std::string_view file = where.file_name();
        f.fileName = std::string(file.substr(file.find_last_of('/') + 1));
        f.lineNumber = static_cast<std::int32_t>(where.line());
        f.className = std::move(className);
        return f;
    }
};
MIVORA_RECORD(StackFrame, "StackFrame", classLoaderName, moduleName, moduleVersion, methodName,
              fileName, lineNumber, className, nativeMethod)

}  // namespace mivora::support
