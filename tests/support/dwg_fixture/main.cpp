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
    test::DwgDrawing d;
    for (int i = 0; i <= n; ++i)
        for (const bool across : {true, false}) {
            dwg_geometry::Entity line;
            line.kind = dwg_geometry::EntityKind::Line;
            line.points[0] =
                across ? dwg_geometry::Point{0, double(i), 0} : dwg_geometry::Point{double(i), 0, 0};
            line.points[1] = across ? dwg_geometry::Point{double(n), double(i), 0}
                                    : dwg_geometry::Point{double(i), double(n), 0};
            d.model.push_back(line);
        }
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
