// Writes the synthetic library: make_library DIR [folders files]
#include "library_generator.hpp"

#include <cstdio>
#include <cstdlib>

// Turns the command line into a library shape and passes it to make_library; a folder count given
// without a file count is ignored, so both defaults then stand.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_library DIR [folders files]\n");
        return 2;
    }
    kestrova::bench::LibraryShape shape;
    if (argc >= 4) {
        shape.folders = std::strtoul(argv[2], nullptr, 10);
        shape.files = std::strtoul(argv[3], nullptr, 10);
    }
    const auto n = kestrova::bench::make_library(argv[1], shape);
    std::printf("%zu files in %zu folders\n", n, shape.folders);
}
