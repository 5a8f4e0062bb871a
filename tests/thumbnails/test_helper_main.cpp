// The representation helper as the application runs it, with two misbehaviours the tests ask for
// through the environment: a helper that never answers and one that crashes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <vips/vips8>

#include "thumbnails/representation.hpp"

int main(int argc, char** argv) {
    const char* mode = std::getenv("KESTROVA_TEST_HELPER_MODE");
    const std::string behaviour = mode ? mode : "";
    if (const char* log = std::getenv("KESTROVA_TEST_HELPER_LOG"); log && argc == 5) {
        if (std::FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s %s\n", argv[3], argv[4]);
            std::fclose(f);
        }
    }
    if (behaviour == "hang")
        for (;;)
            ::pause();
    if (behaviour == "crash") std::abort();
    if (behaviour.starts_with("answer=") && argc == 5) {
        // A helper that always delivers a picture of the given size, whatever the source.
        int width = 0, height = 0;
        std::sscanf(behaviour.c_str() + 7, "%dx%d", &width, &height);
        VIPS_INIT(argv[0]);
        vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
            .linear(std::vector<double>{1, 1, 1}, std::vector<double>{200, 60, 30})
            .cast(VIPS_FORMAT_UCHAR)
            .jpegsave(argv[3]);
        return 0;
    }
    return kestrova::thumbnails::run_representation_helper(argc, argv);
}

// The helper's own allocations live until it exits; leak reports would only turn its exit code into a
// failure.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
