// Writes a small DWG drawing for the page tests: a grid of 2 × (n + 1) lines and one circle.
// Usage: kestrova-dwg-fixture <file> <version> <n>

#include "fixtures/dwg_builder.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    using namespace kestrova;
    if (argc != 4) {
        std::fprintf(stderr, "usage: kestrova-dwg-fixture <file> <version> <n>\n");
        return 2;
    }
    const int n = std::atoi(argv[3]);
    test::DwgDrawing d = test::grid_dwg(n);
    dwg_geometry::Entity circle;
    circle.kind = dwg_geometry::EntityKind::Circle;
    circle.points[0] = {n / 2.0, n / 2.0, 0};
    circle.radius = n / 4.0;
    d.model.push_back(circle);
    const auto file = test::write_dwg(d, argv[2]);
    if (file.bytes.empty()) {
        std::fprintf(stderr, "unknown version %s\n", argv[2]);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary);
    out << file.bytes;
    return out ? 0 : 1;
}
