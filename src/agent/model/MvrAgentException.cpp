/*
 * Builds exceptions that keep a source location as a stack frame, and renders failures as text, so
 * that an exception made from a cause alone can take its message from that cause.
 */
#include "agent/model/MvrAgentException.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace mivora::agent::model {

namespace {
std::string typeName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates the buffer with malloc, so it has to be released with free.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string causeText(const std::exception_ptr& cause) {
    if (!cause) return "null";
    try {
        // Rethrowing is the way to reach the object behind an exception_ptr; both handlers return,
        // so nothing escapes.
        std::rethrow_exception(cause);
    } catch (const std::exception& e) {
        return failureText(e);
    } catch (...) {
        return "unknown failure";
    }
}
}  // namespace

std::string failureText(const std::exception& failure) {
    // typeid on the reference yields the dynamic type: a std::runtime_error holding "disk full"
    // becomes "std::runtime_error: disk full".
    std::string text = typeName(typeid(failure));
    if (dynamic_cast<const MissingValue*>(&failure) == nullptr) {
        const std::string message = failure.what();
        if (!message.empty()) text += ": " + message;
    }
    return text;
}

MvrAgentException::MvrAgentException(const std::string& message, std::exception_ptr cause,
                                     std::source_location where)
    : std::runtime_error(message),
      cause_(std::move(cause)),
      frame_(support::StackFrame::here("mivora::agent::model::MvrAgentException", where)) {}

// A null cause is accepted and gives the message "null".
MvrAgentException::MvrAgentException(const std::exception_ptr& cause, std::source_location where)
    : MvrAgentException(causeText(cause), cause, where) {}

MissingValue::MissingValue(std::source_location where)
    : frame_(support::StackFrame::here("mivora::agent::model::MissingValue", where)) {}

}  // namespace mivora::agent::model
