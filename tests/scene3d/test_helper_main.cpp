/*
 * Runs the material helper if the first argument is its switch, otherwise exits with 2.
 */
#include "scene3d/fbx_material_helper.hpp"

#include <string_view>

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == std::string_view(kestrova::fbx_material_viewer::kMaterialHelperSwitch))
        return kestrova::fbx_material_viewer::run_fbx_material_helper(argc, argv);
    return 2;
}
