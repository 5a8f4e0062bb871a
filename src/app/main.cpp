#include "platform/text_recognition.hpp"
#include "scene3d/fbx_material_helper.hpp"
#include "shell/gtk/run.hpp"
#include "thumbnails/representation.hpp"

int main(int argc, char** argv) {
    kestrova::text_recognition::restart_with_engine_thread_limit(argv);
    // The representation helper is this executable too; it must start before GTK, or a second
    // GApplication instance would forward it to the running one.
    if (argc > 1 && argv[1] == kestrova::thumbnails::kRepresentationHelperSwitch)
        return kestrova::thumbnails::run_representation_helper(argc, argv);
    if (argc > 1 && argv[1] == std::string_view(kestrova::fbx_material_viewer::kMaterialHelperSwitch))
        return kestrova::fbx_material_viewer::run_fbx_material_helper(argc, argv);
    return kestrova::shell::gtk::run(argc, argv);
}
