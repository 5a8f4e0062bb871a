// kestrova-tile-double FOLDER
// Serves the tile double on 127.0.0.1 (its CA and keys made in FOLDER) for the page tests. Prints the URL
// template, then the CA file, then one line "request PATH" per request it saw. Standard input takes
// "hold N" (the next N answers wait) and "release" (they go); it runs until standard input closes.

#include "tile_double/tile_double.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kestrova-tile-double FOLDER\n";
        return 2;
    }
    kestrova::test::TileDouble server(argv[1]);
    std::mutex out;
    std::cout << server.url_template() << "\n" << server.ca_file().string() << std::endl;
    std::atomic<bool> stop{false};
    std::jthread reporter([&] {
        std::size_t seen = 0;
        while (!stop.load()) {
            const auto log = server.requests();
            for (; seen < log.size(); ++seen) {
                std::lock_guard lock(out);
                std::cout << "request " << log[seen].path << std::endl;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (std::string line; std::getline(std::cin, line);) {
        if (line.starts_with("hold ")) {
            const int n = std::stoi(line.substr(5));
            for (int i = 0; i < n; ++i) {
                kestrova::test::TileAnswer answer;
                answer.body = kestrova::test::make_png();
                answer.hold = true;
                server.script(std::move(answer));
            }
        } else if (line == "release") {
            server.release_held();
        }
    }
    stop = true;
    server.release_held();
    return 0;
}
