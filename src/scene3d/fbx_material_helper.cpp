/*
 * Loads the model on descriptor 4 through Assimp, flattens its scene into materials, textures and
 * world-space mesh instances, and writes them encoded to descriptor 3. Assimp gets its bytes by
 * way of ModelOnly, which hands out DescriptorStream objects for a single fixed name. Materials
 * are gathered before the node walk, because instances refer to them through an index table built
 * there. Nothing is written until the record is complete, so an earlier refusal leaves descriptor
 * 3 untouched and puts its cause on standard output.
 */
#include "scene3d/fbx_material_helper.hpp"

#include "scene3d/fbx_material_record.hpp"

#include <assimp/BaseImporter.h>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/importerdesc.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

namespace kestrova::fbx_material_viewer {

namespace {

namespace rec = fbx_material_record;

constexpr int kRecordFd = 3;
constexpr int kModelFd = 4;
// A made-up name that ModelOnly compares exactly; its extension lets Assimp pick the importer.
constexpr const char* kModelName = "model.fbx";
constexpr std::size_t kMaxNodes = 100'000;
constexpr std::size_t kMaxDepth = 128;

// Reads the one descriptor the parent opened; no other file can be reached by name.
class DescriptorStream : public Assimp::IOStream {
public:
    explicit DescriptorStream(std::size_t size) : size_(size) {}
    // Returns whole items but advances by the bytes read: with 10 bytes left, a request for 3
    // items of 4 reads all 10 and returns 2. The zero check also protects the division at the end.
    size_t Read(void* buffer, size_t size, size_t count) override {
        if (size == 0 || count == 0) return 0;
        const std::size_t want = std::min(size * count, size_ - std::min(at_, size_));
        std::size_t got = 0;
        while (got < want) {
            // pread takes an explicit offset and leaves the descriptor's own alone, so several
            // streams can be open without disturbing each other. It may return less than asked,
            // hence the loop; an error ends it just as the end of the file does.
            const ssize_t n = ::pread(kModelFd, static_cast<char*>(buffer) + got, want - got,
                                      static_cast<off_t>(at_ + got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        at_ += got;
        return got / size;
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    // From the start or the current place, the offset may use up at most what remains: at 40 of
    // 100, 60 succeeds and 61 fails with at_ unchanged. From the end it counts backwards and stops
    // at zero, so 10 gives 90. at_ thus never passes size_.
    aiReturn Seek(size_t offset, aiOrigin origin) override {
        const std::size_t base = origin == aiOrigin_SET ? 0 : origin == aiOrigin_CUR ? at_ : size_;
        if (offset > size_ - std::min(base, size_) && origin != aiOrigin_END) return aiReturn_FAILURE;
        at_ = origin == aiOrigin_END ? size_ - std::min(offset, size_) : base + offset;
        return aiReturn_SUCCESS;
    }
    size_t Tell() const override { return at_; }
    size_t FileSize() const override { return size_; }
    void Flush() override {}

private:
    std::size_t size_;
    std::size_t at_ = 0;
};

// Answers for kModelName alone, so a texture or other file named inside the model is reported as
// absent instead of being opened. A stream starts at offset 0 and lives until Close deletes it.
class ModelOnly : public Assimp::IOSystem {
public:
    explicit ModelOnly(std::size_t size) : size_(size) {}
    bool Exists(const char* file) const override { return std::strcmp(file, kModelName) == 0; }
    char getOsSeparator() const override { return '/'; }
    Assimp::IOStream* Open(const char* file, const char* mode) override {
        if (std::strcmp(file, kModelName) != 0 || std::strchr(mode, 'w') != nullptr) return nullptr;
        return new DescriptorStream(size_);
    }
    void Close(Assimp::IOStream* stream) override { delete stream; }

private:
    std::size_t size_;
};

// Reads a property that Assimp passes through uninterpreted under its `$raw.` prefix. n goes in as
// the capacity and comes back as the count found, so `components` must be at most 4, the size of
// the buffer. A missing property gives a value with no components.
MaterialValue raw_value(const aiMaterial* m, const std::string& name, std::size_t components) {
    ai_real values[4] = {};
    unsigned int n = static_cast<unsigned int>(components);
    MaterialValue out;
    if (aiGetMaterialFloatArray(m, ("$raw." + name).c_str(), 0, 0, values, &n) != AI_SUCCESS || n == 0)
        return out;
    for (unsigned int i = 0; i < n; ++i)
        out.components.push_back(values[i]);
    return out;
}

// Does the same for Assimp's own keys. The AI_MATKEY macros expand to the key, type and index
// arguments together, which is why callers seem to pass too few.
MaterialValue key_value(const aiMaterial* m, const char* key, unsigned int type, unsigned int index,
                        std::size_t components) {
    ai_real values[4] = {};
    unsigned int n = static_cast<unsigned int>(components);
    MaterialValue out;
    if (aiGetMaterialFloatArray(m, key, type, index, values, &n) != AI_SUCCESS || n == 0) return out;
    for (unsigned int i = 0; i < n; ++i)
        out.components.push_back(values[i]);
    return out;
}

// Takes raw file values first and falls back to those Assimp has interpreted. Inputs found in
// neither place stay empty, so absent can be told from zero.
MaterialInputs inputs_of(const aiMaterial* m) {
    MaterialInputs in;
    in.diffuse_color = raw_value(m, "DiffuseColor", 3);
    in.diffuse_factor = raw_value(m, "DiffuseFactor", 1);
    in.transparency_factor = raw_value(m, "TransparencyFactor", 1);
    // The classic values Assimp has read itself are no longer raw; its diffuse colour has the factor applied.
    if (!in.diffuse_color.present()) {
        in.diffuse_color = key_value(m, AI_MATKEY_COLOR_DIFFUSE, 3);
        // With colour 0.8 and factor 0.5 Assimp reports 0.4; a factor kept here could be
        // multiplied in again, down to 0.2.
        in.diffuse_factor = {};
    }
    if (!in.transparency_factor.present())
        in.transparency_factor = key_value(m, AI_MATKEY_TRANSPARENCYFACTOR, 1);
    // A PBR set only where the file holds one: Maya's standard surface or 3ds Max's physical material.
    if (auto maya = raw_value(m, "Maya|baseColor", 3); maya.present()) {
        in.pbr_base_color = maya;
        in.pbr_base_factor = raw_value(m, "Maya|base", 1);
        in.pbr_metalness = raw_value(m, "Maya|metalness", 1);
        in.pbr_roughness = raw_value(m, "Maya|specularRoughness", 1);
        in.pbr_opacity = raw_value(m, "Maya|opacity", 1);
    } else if (auto max = raw_value(m, "3dsMax|Parameters|base_color", 4); max.present()) {
        in.pbr_base_color = max;
        in.pbr_base_factor = raw_value(m, "3dsMax|Parameters|base_weight", 1);
        in.pbr_metalness = raw_value(m, "3dsMax|Parameters|metalness", 1);
        in.pbr_roughness = raw_value(m, "3dsMax|Parameters|roughness", 1);
        // This set holds transparency rather than opacity: 0.25 becomes 0.75. Without the
        // property, opacity stays absent.
        if (auto t = raw_value(m, "3dsMax|Parameters|transparency", 1); t.present())
            in.pbr_opacity.components = {1.0 - t.components[0]};
    }
    return in;
}

// Get fails when the key is missing or holds another type, and both cases give the fallback.
int meta_int(const aiScene* s, const char* key, int otherwise) {
    if (s->mMetaData == nullptr) return otherwise;
    int32_t v = 0;
    if (s->mMetaData->Get(key, v)) return v;
    return otherwise;
}

// Get is strict about the stored type, so the scale is asked for as a double and then as a float.
// Zero, negative and non-finite values are passed over, as they would flatten, mirror or destroy
// the model. The fallback 1.0 means centimetres.
double meta_scale(const aiScene* s) {
    if (s->mMetaData == nullptr) return 1.0;
    double d = 0;
    if (s->mMetaData->Get("UnitScaleFactor", d) && std::isfinite(d) && d > 0) return d;
    float f = 0;
    if (s->mMetaData->Get("UnitScaleFactor", f) && std::isfinite(f) && f > 0) return f;
    return 1.0;
}

// File axes (with signs) and centimetres per unit to right +X, up +Z, front -Y in metres.
aiMatrix4x4 frame_of(const aiScene* s) {
    // The fallbacks describe X right, Y up and Z front. In centimetres, the file point (100, 200,
    // 300) then becomes (1, -3, 2).
    const int coord = meta_int(s, "CoordAxis", 0), coord_sign = meta_int(s, "CoordAxisSign", 1);
    const int up = meta_int(s, "UpAxis", 1), up_sign = meta_int(s, "UpAxisSign", 1);
    const int front = meta_int(s, "FrontAxis", 2), front_sign = meta_int(s, "FrontAxisSign", 1);
    const float scale = static_cast<float>(meta_scale(s) / 100.0);
    aiMatrix4x4 m;
    // A new aiMatrix4x4 is the identity, so its upper diagonal must be cleared; the fourth row and
    // column stay as they are.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] = 0;
    // An index outside 0 to 2 falls back to 0, which keeps the writes below within the matrix.
    const auto axis = [](int a) { return a >= 0 && a <= 2 ? a : 0; };
    m[0][axis(coord)] = scale * (coord_sign < 0 ? -1.f : 1.f);
    m[2][axis(up)] = scale * (up_sign < 0 ? -1.f : 1.f);
    m[1][axis(front)] = -scale * (front_sign < 0 ? -1.f : 1.f);
    return m;
}

// Bakes the transform into a copy of the mesh, so a mesh used by two nodes yields two independent
// instances. Missing normals become +Z and missing texture coordinates (0, 1).
rec::Instance instance_of(const aiMesh* mesh, const aiMatrix4x4& to_world, std::uint32_t material) {
    aiMatrix3x3 normals(to_world);
    // The inverse transpose keeps normals square to the surface under uneven scaling: stretching X
    // by 2 halves a normal's X. Their length is not brought back to one here.
    normals.Inverse().Transpose();
    rec::Instance out;
    out.material = material;
    out.vertices.reserve(mesh->mNumVertices);
    for (unsigned int v = 0; v < mesh->mNumVertices; ++v) {
        const aiVector3D p = to_world * mesh->mVertices[v];
        const aiVector3D n = mesh->HasNormals() ? normals * mesh->mNormals[v] : aiVector3D(0, 0, 1);
        const aiVector3D t = mesh->HasTextureCoords(0) ? mesh->mTextureCoords[0][v] : aiVector3D(0, 1, 0);
        out.vertices.push_back({{p.x, p.y, p.z}, {n.x, n.y, n.z}, {t.x, t.y}});
    }
    for (unsigned int f = 0; f < mesh->mNumFaces; ++f) {
        const aiFace& face = mesh->mFaces[f];
        // Triangulation leaves points and lines as faces of one or two indices, and these are
        // dropped.
        if (face.mNumIndices != 3) continue;
        out.triangles.push_back({face.mIndices[0], face.mIndices[1], face.mIndices[2]});
    }
    return out;
}

// write may take only part of the bytes, so the loop goes on from `done`. A false result can mean
// that part of the record has already gone out.
bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Returns the exit code, so a caller can report the cause and leave in one statement.
int refuse(const std::string& cause) {
    fmt::print("{}", cause);
    std::fflush(stdout);
    return 1;
}

} // namespace

int run_fbx_material_helper(int, char**) {
    struct stat st {};
    // A regular file is needed because st_size sets the stream's length and pread works by offset.
    if (::fstat(kModelFd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("Modelldatei fehlt");
    Assimp::Importer importer;
    // Only the FBX importer: a file that merely claims the extension cannot reach another parser.
    std::vector<Assimp::BaseImporter*> others;
    for (std::size_t i = 0; i < importer.GetImporterCount(); ++i) {
        const aiImporterDesc* d = importer.GetImporterInfo(i);
        if (d == nullptr || std::string(d->mFileExtensions).find("fbx") == std::string::npos)
            others.push_back(importer.GetImporter(i));
    }
    // Removed in a second pass, because unregistering shortens the list that GetImporter indexes.
    for (auto* o : others)
        importer.UnregisterLoader(o);
    // The importer takes ownership of the handler and deletes it.
    importer.SetIOHandler(new ModelOnly(static_cast<std::size_t>(st.st_size)));
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_ANIMATIONS, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_CAMERAS, false);
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_READ_LIGHTS, false);
    // With pivots off, Assimp folds them into the node transformations instead of adding helper
    // nodes.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
    const aiScene* scene = importer.ReadFile(
        kModelName, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_GenSmoothNormals);
    if (scene == nullptr) return refuse(importer.GetErrorString());

    rec::Record record;
    // Maps scene indices to record indices, which drift apart once a material is skipped: default,
    // A, B gives none, 0, 1.
    std::vector<std::uint32_t> material_of(scene->mNumMaterials, rec::kNoMaterial);
    std::map<std::string, std::uint32_t> texture_of;
    for (unsigned int i = 0; i < scene->mNumMaterials; ++i) {
        const aiMaterial* m = scene->mMaterials[i];
        // Assimp invents this one for meshes without a material.
        if (m->GetName() == aiString(AI_DEFAULT_MATERIAL_NAME)) continue;
        // Lets one material beyond the limit through, so that the receiving side can see the
        // overrun. Materials after it stay kNoMaterial.
        if (record.materials.size() > kMaxMaterials) break;
        MaterialInputs in = inputs_of(m);
        aiString path;
        if (m->GetTexture(aiTextureType_DIFFUSE, 0, &path) == AI_SUCCESS && path.length > 0) {
            const std::string key = path.C_Str();
            // Materials with the same path share one texture entry. At the texture limit the
            // stored index equals the table size, and the check further down then leaves the
            // material without a texture.
            auto [it, fresh] = texture_of.emplace(key, static_cast<std::uint32_t>(record.textures.size()));
            if (fresh && record.textures.size() < rec::kMaxRecordTextures) {
                TextureSource source;
                // A height of 0 marks a compressed image file whose byte count is mWidth; textures
                // stored as raw pixels are not copied.
                if (const aiTexture* t = scene->GetEmbeddedTexture(key.c_str());
                    t != nullptr && t->mHeight == 0 && t->mWidth <= kMaxTextureBytes)
                    source.embedded.emplace_back(reinterpret_cast<const std::uint8_t*>(t->pcData),
                                                 reinterpret_cast<const std::uint8_t*>(t->pcData) +
                                                     t->mWidth);
                // A leading `*` is Assimp's index of an embedded texture, not a file name.
                if (key.front() != '*') source.names.push_back(key);
                record.textures.push_back(std::move(source));
            }
            if (it->second < record.textures.size()) in.diffuse_texture = it->second;
        }
        material_of[i] = static_cast<std::uint32_t>(record.materials.size());
        record.materials.push_back(std::move(in));
    }

    const aiMatrix4x4 frame = frame_of(scene);
    struct Open {
        const aiNode* node;
        aiMatrix4x4 to_world;
        std::size_t depth;
    };
    std::vector<Open> stack;
    if (scene->mRootNode != nullptr)
        stack.push_back({scene->mRootNode, frame * scene->mRootNode->mTransformation, 0});
    std::size_t nodes = 0;
    bool any = false;
    while (!stack.empty()) {
        // Copied, because the pushes below may move the stack's storage.
        const Open open = stack.back();
        stack.pop_back();
        // The explicit stack keeps deep nesting off the call stack. Depth 128 and the 100,000th
        // node still pass; one more of either is refused.
        if (++nodes > kMaxNodes || open.depth > kMaxDepth)
            return refuse("FBX überschreitet das sichere Knotenlimit.");
        // A node's meshes take the accumulated matrix: axis frame, then root, then each descendant
        // down to this node.
        for (unsigned int k = 0; k < open.node->mNumMeshes; ++k) {
            const unsigned int index = open.node->mMeshes[k];
            if (index >= scene->mNumMeshes) continue;
            const aiMesh* mesh = scene->mMeshes[index];
            const std::uint32_t material = mesh->mMaterialIndex < material_of.size()
                                               ? material_of[mesh->mMaterialIndex]
                                               : rec::kNoMaterial;
            record.instances.push_back(instance_of(mesh, open.to_world, material));
            any = true;
        }
        // Children in reverse, so they come off the stack in file order.
        for (unsigned int c = open.node->mNumChildren; c-- > 0;) {
            const aiNode* child = open.node->mChildren[c];
            stack.push_back({child, open.to_world * child->mTransformation, open.depth + 1});
        }
    }
    // If no node refers to a mesh, the meshes are placed by the axis frame alone instead of giving
    // an empty scene.
    if (!any)
        for (unsigned int i = 0; i < scene->mNumMeshes; ++i) {
            const aiMesh* mesh = scene->mMeshes[i];
            record.instances.push_back(instance_of(mesh, frame,
                                                   mesh->mMaterialIndex < material_of.size()
                                                       ? material_of[mesh->mMaterialIndex]
                                                       : rec::kNoMaterial));
        }
    if (!write_all(kRecordFd, rec::encode(record))) return refuse("Antwort konnte nicht geschrieben werden");
    return 0;
}

} // namespace kestrova::fbx_material_viewer
