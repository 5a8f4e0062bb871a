#pragma once

// The FBX material helper: a child of our own executable that reads one FBX file through Assimp (only the FBX
// importer registered, only the model's own descriptor readable) and answers a "KFM1" record. It runs under
// the parent's address-space, CPU and time limits, so a hostile file can only end the helper.

namespace kestrova::fbx_material_viewer {

inline constexpr const char* kMaterialHelperSwitch = "--fbx-material-helper";

// argv: executable, the switch. Descriptor 3 receives the record, descriptor 4 is the model file.
// Exit 0 with the record written; otherwise 1 with the cause on standard output.
int run_fbx_material_helper(int argc, char** argv);

} // namespace kestrova::fbx_material_viewer
