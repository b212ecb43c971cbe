/*
 * Builds a request's text by walking the members described for its struct, so a newly described
 * one is printed too unless skipped by name, as pin is.
 */
#include "agent/model/MvrAgentRequest.hpp"

namespace mivora::agent::model {

std::string requestText(const MvrAgentRequest& r) {
    std::string s = "MvrAgentRequest(";
    bool first = true;
    using Members = boost::describe::describe_members<MvrAgentRequest, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto d) {
        if (std::string_view(d.name) == "pin") return;
        if (!first) s += ", ";
        first = false;
        s += d.name;
        s += '=';
        s += support::toText(r.*d.pointer);
    });
    return s + ')';
}

}  // namespace mivora::agent::model
