// Reads a configuration file as the agent's start does, built without sanitizers (whose shadow
// memory would not fit) so that a test can run it under an address-space cap. Prints the
// refusal and ends with 0 when the file is refused, 1 when it reads, 3 when the memory ran out.
#include <cstdio>
#include <new>

#include "support/YamlPropertySource.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        const auto source = mivora::support::YamlPropertySource::fromFile(argv[1]);
        std::printf("read %zu keys\n", source->values().size());
        return 1;
    } catch (const mivora::support::YamlError& e) {
        std::printf("%s\n", e.what());
        return 0;
    } catch (const std::bad_alloc&) {
        std::printf("out of memory\n");
        return 3;
    }
}
