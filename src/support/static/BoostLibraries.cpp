// Boost.JSON and Boost.URL, compiled into the Release agent from their sources with the agent's
// own options: each function in a section of its own, so that the start's order places the few
// the start runs beside the rest of the start instead of each library's whole code.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
