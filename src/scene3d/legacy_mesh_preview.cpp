/*
 * Reads OBJ text and 3DS chunk data into one indexed triangle mesh and hands it to the thumbnail
 * renderer or the scene builder, holding one process-wide lock from parsing to the finished
 * result. Both formats start in validate_source, which returns the opened file. OBJ text is cut
 * into byte ranges that threads parse independently; the results are joined strictly in file
 * order, because relative face numbers, the vertex limit and the first error depend on everything
 * before them. 3DS is read on one thread by a recursive descent through nested chunks, each
 * level's geometry being merged into its parent. Failures travel up as Result messages.
 */
#include "scene3d/legacy_mesh_preview.hpp"

#include "core/byte_order.hpp"
#include "core/decimal_float.hpp"
#include "core/processors.hpp"
#include "core/text.hpp"
#include "library/path_checks.hpp"
#include "scene3d/line_feeds.hpp"
#include "scene3d/triangle_scene.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace kestrova::legacy_mesh_preview {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBadVertex = "OBJ enthält eine ungültige Vertexkoordinate.";
constexpr const char* kTruncated3ds = "3DS-Daten sind abgeschnitten.";
constexpr const char* kBadChunkLength = "3DS enthält eine ungültige Chunklänge.";
// Bounds the recursion of read_level, and with it the stack a deeply nested file can use.
constexpr unsigned kMax3dsDepth = 64;
constexpr std::uint64_t kMax3dsChunks = 1'000'000;
// Longest object name in bytes, without its terminating zero.
constexpr std::size_t kMax3dsName = 4096;

// Line breaks count as spaces because lines are passed on with their break: "f 1 2 3\r\n" then
// gives a last token of "3" without a special case.
bool is_obj_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// A face token's vertex number, signed as written (-1 the latest vertex), or nothing when the token names
// none whatever the vertex count; nothing drops the token.
std::optional<std::int64_t> face_number(std::string_view token) {
    // Only the part before the first slash matters: "7/2/5" gives 7, while "/2" leaves nothing and
    // drops the token.
    token = token.substr(0, token.find('/'));
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        // The sign is taken off here because from_chars rejects a leading plus, and a minus for an
        // unsigned type. A second sign, as in "+-3", therefore fails below.
        token.remove_prefix(1);
    }
    if (token.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), magnitude);
    // A number that overflows 64 bits or is followed by other characters, such as "12x", is no
    // number at all; the digits before the fault are not used.
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    const std::uint64_t signed_max = std::numeric_limits<std::int64_t>::max();
    // Zero names no vertex, since OBJ counts from 1. The negative side reaches one further than
    // the positive, as in two's complement.
    if (magnitude == 0 || magnitude > signed_max + (negative ? 1 : 0)) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(0 - magnitude); // -2^63 included
}

// A face number as an index into the first `vertex_count` positions; a relative one reaching before the first
// vertex names none.
std::optional<std::size_t> face_index(std::int64_t number, std::size_t vertex_count) {
    // With 10 vertices, number 3 gives index 2 and -1 gives index 9. A positive number is not
    // checked against the count here, so the caller must do that before using the index.
    if (number > 0) return static_cast<std::size_t>(number - 1);
    // Negated as unsigned, because negating -2^63 as a signed value would overflow.
    const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(number);
    if (magnitude > vertex_count) return std::nullopt;
    return vertex_count - static_cast<std::size_t>(magnitude);
}

// The three numbers of a "v" line from `i` on; false when one is missing or not a finite number.
[[gnu::noinline]] bool obj_vertex(std::string_view line, std::size_t i, std::vector<Vec3>& positions) {
    Vec3 p{};
    // Each number is split off and read in one pass.
    for (float& c : p) {
        while (i < line.size() && is_obj_space(line[i]))
            ++i;
        std::size_t used = 0;
        const auto value = i < line.size() ? parse_decimal_float_token(line.substr(i), used) : std::nullopt;
        // A line that ends early arrives here with `i` at its end and counts as a missing number.
        // Whatever follows the third number is never looked at.
        if (!value || !std::isfinite(*value)) return false;
        c = *value;
        i += used;
    }
    // Added only after all three numbers were read, so a bad line leaves no partial vertex behind.
    positions.push_back(p);
    return true;
}

// A text range's share of the model, read without knowing what came before it: its vertices, and its faces
// as written, each as [vertices of this range read before it (kUncounted once that no longer matters), token
// count, face numbers...]. Joining the ranges in file order resolves them as one pass would have.
struct ObjRange {
    static constexpr std::int64_t kUncounted = -1;
    std::vector<Vec3> vertices;
    std::vector<std::int64_t> faces;
    // Where in `faces` an unreadable vertex line came; it is the file's error unless the vertex limit was
    // reached before it (its number would be vertices.size()).
    std::optional<std::size_t> badVertexAt;
    // A failure that ends the model here (an oversized line, a read error), after everything above.
    std::optional<std::string> error;
};

// One OBJ line (line break included) into the range. Kept small so the line loop takes it in: most lines of a
// large model are vertices past the limit, decided here by their keyword alone.
inline void obj_line(std::string_view line, ObjRange& range, bool& count_vertices) {
    std::size_t i = 0;
    while (i < line.size() && is_obj_space(line[i]))
        ++i;
    const std::size_t keyword = i;
    while (i < line.size() && !is_obj_space(line[i]))
        ++i;
    // Drops empty lines and longer keywords such as "vt", "vn" and "usemtl" with a single
    // comparison.
    if (i - keyword != 1) return;
    if (line[keyword] == 'v') {
        if (!count_vertices) return;
        // A range can never contribute more than the whole model may hold, so storing further
        // vertices would only cost memory. From here on faces are marked uncounted.
        if (range.vertices.size() >= kMaxVertices) {
            count_vertices = false;
            return;
        }
        if (obj_vertex(line, i, range.vertices)) return;
        // Whether this fails the file depends on the vertices before the range; if it does not, the limit was
        // reached, so later vertices do not count either.
        range.badVertexAt = range.faces.size();
        count_vertices = false;
        return;
    }
    if (line[keyword] != 'f') return;
    auto& faces = range.faces;
    // Starts a face record. After 3 vertices in this range, "f 1 2/7 -1" is stored as 3, 3, 1, 2,
    // -1: vertices before it, token count, then the numbers.
    faces.push_back(count_vertices ? static_cast<std::int64_t>(range.vertices.size()) : ObjRange::kUncounted);
    const std::size_t head = faces.size();
    // Placeholder for the token count, filled in after the loop once the dropped tokens are known.
    // It is addressed by index because push_back may move the storage.
    faces.push_back(0);
    while (i < line.size()) {
        while (i < line.size() && is_obj_space(line[i]))
            ++i;
        const std::size_t from = i;
        while (i < line.size() && !is_obj_space(line[i]))
            ++i;
        if (i == from) break;
        if (const auto number = face_number(line.substr(from, i - from))) faces.push_back(*number);
    }
    faces[head] = static_cast<std::int64_t>(faces.size() - head - 1);
}

// Adds one range's vertices and faces to the mesh; `indices` is scratch space. False once reading stops at
// the triangle limit or with an error in `error`.
bool join_obj_range(ObjRange& range, Mesh& mesh, std::vector<std::size_t>& indices,
                    std::optional<std::string>& error) {
    const std::size_t base = mesh.positions.size();
    // `base` never exceeds kMaxVertices, since each join adds at most what is left, so the
    // subtraction cannot wrap.
    const std::size_t taken = std::min(range.vertices.size(), kMaxVertices - base);
    mesh.positions.insert(mesh.positions.end(), range.vertices.begin(), range.vertices.begin() + taken);
    // True when the vertices up to the unreadable line still leave room, so that line would have
    // been needed. If they reach the limit exactly, the line lies beyond it and is ignored.
    const bool vertex_fails = base + range.vertices.size() < kMaxVertices;
    const auto& faces = range.faces;
    for (std::size_t at = 0;;) {
        // Tested before the end check, because a bad vertex after the range's last face is
        // recorded at faces.size(). Faces written before it are handled first, so a triangle limit
        // reached there ends reading without an error.
        if (range.badVertexAt == at && vertex_fails) {
            error = kBadVertex;
            return false;
        }
        if (at == faces.size()) break;
        const std::int64_t before = faces[at];
        const auto tokens = static_cast<std::size_t>(faces[at + 1]);
        const std::int64_t* number = faces.data() + at + 2;
        at += 2 + tokens;
        // How many vertices a single pass would have known at this face. With a base of 100 and 3
        // read before it in the range, that is 103, so -1 means index 102 and number 1 means index
        // 0. An uncounted face comes after the limit was reached, where the count stays at
        // kMaxVertices.
        const std::size_t count = before == ObjRange::kUncounted
                                      ? kMaxVertices
                                      : std::min(kMaxVertices, base + static_cast<std::size_t>(before));
        indices.clear();
        bool whole = true;
        for (std::size_t k = 0; k < tokens; ++k) {
            const auto index = face_index(number[k], count);
            // A relative number reaching back too far loses just its own corner, whereas a
            // positive number beyond the count discards the whole face below.
            if (!index) continue;
            if (*index >= count) {
                whole = false; // the whole face
                break;
            }
            indices.push_back(*index);
        }
        if (!whole || indices.size() < 3) continue;
        // Splits a polygon into a fan around its first corner: corners 0, 1, 2, 3 give the
        // triangles 0-1-2 and 0-2-3. Triangles that use a vertex twice have no area and are
        // skipped.
        for (std::size_t j = 1; j + 1 < indices.size(); ++j) {
            const Triangle t{indices[0], indices[j], indices[j + 1]};
            if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
            mesh.triangles.push_back(t);
            if (mesh.triangles.size() >= kMaxTriangles) break;
        }
        // Leaves `error` empty, so the run ends here as a success with the triangles gathered so
        // far.
        if (mesh.triangles.size() >= kObjLineTriangles) return false;
    }
    if (range.error) {
        error = std::move(range.error);
        return false;
    }
    return true;
}

Result<ThreeDsObject> read_level(scene3d::BufferedModelReader& reader, std::uint64_t level_end,
                                 std::uint64_t file_length, std::uint64_t& chunks, unsigned depth);

// Appends a child level's geometry to its parent. Face indices are relative to the child's own
// vertices, so they are shifted by the parent's count: with 8 vertices already there, face 0-1-2
// becomes 8-9-10. A child that would break the vertex limit is left out whole, never cut, because
// its faces would then point at absent vertices.
void merge(ThreeDsObject& level, ThreeDsObject&& child) {
    if (level.vertices.size() + child.vertices.size() > kMaxVertices || level.faces.size() >= kMaxTriangles)
        return;
    const std::size_t base = level.vertices.size();
    const std::size_t child_count = child.vertices.size();
    level.vertices.insert(level.vertices.end(), child.vertices.begin(), child.vertices.end());
    for (const auto& f : child.faces) {
        if (level.faces.size() >= kMaxTriangles) break;
        // Checked before the shift; afterwards an index past the child's vertices could land on
        // some other object's vertex.
        if (f[0] >= child_count || f[1] >= child_count || f[2] >= child_count) continue;
        level.faces.push_back({f[0] + base, f[1] + base, f[2] + base});
    }
}

Result<void> read_vertex_list(scene3d::BufferedModelReader& reader, ThreeDsObject& level) {
    auto count = read_u16(reader);
    if (!count) return fail(count.error());
    std::vector<Vec3> vertices;
    // The count is 16 bits wide, so a false one reserves room for at most 65535 vertices before
    // the reads run into the end of the data.
    vertices.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        Vec3 p{};
        for (float& c : p) {
            auto value = read_f32(reader);
            if (!value) return fail(value.error());
            c = *value;
        }
        vertices.push_back(p);
    }
    // Assigned only when the full list has been read; a second list in the same level replaces the
    // first.
    level.vertices = std::move(vertices);
    return {};
}

Result<void> read_face_list(scene3d::BufferedModelReader& reader, ThreeDsObject& level) {
    auto count = read_u16(reader);
    if (!count) return fail(count.error());
    std::vector<Triangle> faces;
    faces.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        std::uint16_t v[4];
        for (auto& x : v) {
            auto value = read_u16(reader);
            if (!value) return fail(value.error());
            x = *value;
        }
        // The fourth value of each entry is read to keep the position right but not used. Indices
        // are not compared with the vertex count here, as the vertex list may come later in the
        // level; merge and parse_3ds do that.
        if (v[0] != v[1] && v[1] != v[2] && v[0] != v[2]) faces.push_back({v[0], v[1], v[2]});
    }
    level.faces = std::move(faces);
    return {};
}

// Steps over the zero-terminated name so that the reader stands on the first child chunk. The name
// must end inside its own chunk, otherwise the bytes of the next chunk would be swallowed as text.
Result<void> read_object_name(scene3d::BufferedModelReader& reader, std::uint64_t chunk_end) {
    for (std::size_t length = 0;; ++length) {
        if (reader.position() >= chunk_end || length > kMax3dsName)
            return fail("3DS-Objektname ist ungültig.");
        char c = 0;
        auto ok = reader.read_exact(&c, 1);
        if (!ok) return fail(ok.error());
        if (!*ok) return fail("3DS-Objektname ist abgeschnitten.");
        if (c == '\0') return {};
    }
}

Result<ThreeDsObject> read_level(scene3d::BufferedModelReader& reader, std::uint64_t level_end,
                                 std::uint64_t file_length, std::uint64_t& chunks, unsigned depth) {
    if (depth > kMax3dsDepth) return fail("3DS überschreitet das sichere Verschachtelungslimit.");
    ThreeDsObject level;
    for (;;) {
        const std::uint64_t p = reader.position();
        // Fewer than six bytes cannot hold a chunk header, so such a remainder ends the level
        // normally. A full face list ends it early; the parent then seeks to the chunk's end
        // itself.
        if (p + 6 > level_end || level.faces.size() > kMaxTriangles - 1) return level;
        // The counter is shared by the whole recursion, so it limits the file and not each level.
        // It stops at its maximum because a caller may pass in any start value, and wrapping to
        // zero would defeat the limit.
        if (chunks < std::numeric_limits<std::uint64_t>::max()) ++chunks;
        if (chunks > kMax3dsChunks) return fail("3DS überschreitet das sichere Chunklimit.");
        auto id = read_u16(reader);
        if (!id) return fail(id.error());
        std::uint32_t length = 0;
        for (int k = 0; k < 2; ++k) {
            auto half = read_u16(reader);
            if (!half) return fail(half.error());
            // The lower half comes first: 0x0010 followed by 0x0001 gives 0x00010010, or 65552
            // bytes.
            length |= std::uint32_t{*half} << (16 * k);
        }
        const std::uint64_t e = p + length; // p is below 2^63: no overflow
        // The length includes the six header bytes: a chunk at 100 with length 20 ends at 120 and
        // its content starts at 106. A length below 6 would let the seek further down go back into
        // the header, and with 0 the same chunk would be read forever.
        if (e > file_length || length < 6 || e > level_end) return fail(kBadChunkLength);
        Result<void> handled;
        switch (*id) {
        case 0x4d4d:
        case 0x3d3d:
        // These hold nothing but child chunks after the header, so the same function reads them
        // with the chunk's end as the new level end.
        case 0x4100: {
            auto child = read_level(reader, e, file_length, chunks, depth + 1);
            if (!child) return fail(child.error());
            merge(level, std::move(*child));
            break;
        }
        case 0x4000: {
            if (auto named = read_object_name(reader, e); !named) return fail(named.error());
            auto child = read_level(reader, e, file_length, chunks, depth + 1);
            if (!child) return fail(child.error());
            merge(level, std::move(*child));
            break;
        }
        case 0x4110:
            handled = read_vertex_list(reader, level);
            break;
        case 0x4120:
            handled = read_face_list(reader, level);
            break;
        case 0x4160: {
            std::array<float, 12> axes{};
            for (float& f : axes) {
                // A truncated or non-finite value among the twelve fails the file, just as it does
                // in a vertex list.
                auto value = read_f32(reader);
                if (!value) return fail(value.error());
                f = *value;
            }
            level.axes = axes;
            break;
        }
        default:
            break;
        }
        if (!handled) return fail(handled.error());
        // Puts the reader on the next sibling whatever the case above consumed; this is also how
        // unknown chunks are skipped.
        if (auto ok = reader.seek(e); !ok)
            return fail(fmt::format("3DS-Chunk kann nicht übersprungen werden: {}", ok.error()));
    }
}

// Runs `build` under the shared lock. There are two layers of result: the outer one reports that
// the lock could not be used, the inner one is what `build` returned, and both come out as one.
// `build` must therefore return a Result itself.
template <class Build> auto with_lock(Build&& build) -> std::invoke_result_t<Build> {
    auto locked = LEGACY_MESH_LOCK().with([&](std::monostate&) { return build(); });
    if (!locked) return fail(locked.error());
    return std::move(*locked);
}

Result<model_preview::RgbImage> render(Result<Mesh> (*parse)(const fs::path&), const fs::path& path,
                                       std::uint32_t side) {
    return with_lock([&]() -> Result<model_preview::RgbImage> {
        auto mesh = parse(path);
        if (!mesh) return fail(mesh.error());
        return model_preview::render_indexed_triangle_mesh(std::move(mesh->positions),
                                                           std::move(mesh->triangles), side);
    });
}

Result<viewer_scene::ViewerScene> scene(Result<Mesh> (*parse)(const fs::path&), std::string_view label,
                                        const fs::path& path) {
    return with_lock([&]() -> Result<viewer_scene::ViewerScene> {
        auto mesh = parse(path);
        if (!mesh) return fail(mesh.error());
        // Taken before the triangles are moved away in the call below, where argument order could
        // not be relied on.
        const std::uint64_t count = mesh->triangles.size();
        return viewer_scene::triangle_scene(label, std::move(mesh->positions), std::move(mesh->triangles),
                                            count);
    });
}

// Parses the ranges of an OBJ text on a few threads and joins them in file order as soon as each is ready.
// Workers stay a few ranges ahead of the join, so held results are bounded, and they stop once it stops.
class ObjRangeParse {
public:
    ObjRangeParse(const scene3d::ModelFile& file, std::uint64_t range_bytes, std::size_t ranges)
        : file_(file), rangeBytes_(range_bytes), ranges_(ranges) {}

    // Call it once per object, since it moves the mesh out. The inner block ends by joining the
    // helpers, which is why the results can then be read without the mutex.
    Result<Mesh> run(unsigned threads) {
        {
            std::vector<std::jthread> helpers;
            try {
                for (unsigned t = 1; t < threads; ++t)
                    helpers.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // Fewer threads read the same ranges, only slower.
            }
            // The calling thread works too, so one thread is enough to finish all ranges even if
            // no helper could be started.
            work();
        }
        if (failure_) std::rethrow_exception(failure_);
        if (error_) return fail(*error_);
        if (mesh_.triangles.empty())
            return fail("OBJ enthält im sicheren Lesebereich keine darstellbare Geometrie.");
        return std::move(mesh_);
    }

private:
    void work() {
        try {
            read_ranges();
        } catch (...) {
            std::lock_guard lock(mutex_);
            // An exception must not leave a thread function, as that would end the process. The
            // first one is kept and rethrown in run after all workers have stopped.
            if (!failure_) failure_ = std::current_exception();
            stop();
        }
    }

    void read_ranges() {
        auto buffer = std::make_unique_for_overwrite<char[]>(kReadBuffer);
        std::string carry;
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                index = next_++;
                if (index >= ranges_) return;
                // With joined_ at 3, ranges up to 10 may be read and 11 waits. The range the join
                // needs next always satisfies the condition, so the workers cannot all be waiting
                // for each other.
                ahead_.wait(lock, [&] { return stopped_ || index < joined_ + kAhead; });
                if (stopped_) return;
            }
            ObjRange range;
            read_range(index, range, buffer.get(), carry);
            std::lock_guard lock(mutex_);
            pending_.insert_or_assign(index, std::move(range));
            // Whichever worker delivers the missing range also joins the finished ones queued
            // behind it.
            join_ready();
        }
    }

    // Under the lock: joins every range whose predecessors are all in.
    void join_ready() {
        for (auto it = pending_.find(joined_); !stopped_ && it != pending_.end();
             it = pending_.find(joined_)) {
            ObjRange range = std::move(it->second);
            pending_.erase(it);
            ++joined_;
            if (!join_obj_range(range, mesh_, indices_, error_)) stop();
            // Tells workers that later vertices no longer matter. Relaxed order is enough: an old
            // value only makes them parse vertices that the join then cuts off.
            joinedVertices_.store(mesh_.positions.size(), std::memory_order_relaxed);
        }
        ahead_.notify_all();
    }

    // Call with the mutex held. The plain flag serves the waiting and joining code, the atomic one
    // is polled by workers in the middle of a range without locking.
    void stop() {
        stopped_ = true;
        stopping_.store(true, std::memory_order_relaxed);
        ahead_.notify_all();
    }

    // The lines that start in range `index` (the last one reaches to the byte limit) into `range`. A line
    // that began before the range belongs to the one before; the range's last line is read on past its end.
    void read_range(std::size_t index, ObjRange& range, char* buffer, std::string& carry) {
        const std::uint64_t begin = index * rangeBytes_;
        const std::uint64_t end = index + 1 == ranges_ ? kObjMaxBytes : begin + rangeBytes_;
        std::uint64_t at = begin; // file offset of buffer[0] on the next read
        std::uint64_t line_at = begin;
        if (index > 0) {
            auto first = first_line_start(begin, end, buffer);
            if (!first) {
                range.error = std::move(first.error());
                return;
            }
            // No line starts in this range; it lies entirely inside a line that an earlier range
            // reads to its end.
            if (*first >= end) return;
            at = line_at = *first;
        }
        bool count_vertices = true;
        carry.clear();
        for (;;) {
            // Leaves the range incomplete, which does no harm because nothing is joined after a
            // stop.
            if (stopping_.load(std::memory_order_relaxed)) return;
            if (joinedVertices_.load(std::memory_order_relaxed) >= kMaxVertices) count_vertices = false;
            const std::size_t want =
                at < end ? static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, end - at))
                         : kTailRead;
            auto n = file_.read_at(buffer, want, at);
            if (!n) {
                range.error = fmt::format("OBJ-Zeile kann nicht gelesen werden: {}", n.error());
                return;
            }
            if (*n == 0) {
                // The file's last line may lack a line break.
                if (!carry.empty()) obj_line(carry, range, count_vertices);
                return;
            }
            const char* from = buffer;
            const char* const last = buffer + *n;
            scene3d::LineFeeds breaks(from, last);
            const char* lf = breaks.next();
            if (!carry.empty()) {
                const std::size_t take = lf ? static_cast<std::size_t>(lf - from) + 1 : *n;
                // Tested before appending, so a line without end stops the range instead of
                // filling memory.
                if (carry.size() + take > kObjMaxLine) {
                    range.error = "OBJ enthält eine übergroße Zeile.";
                    return;
                }
                carry.append(from, take);
                at += *n;
                if (!lf) continue;
                obj_line(carry, range, count_vertices);
                carry.clear();
                from = lf + 1;
                // `at` already points past the buffer, so the bytes still unread are subtracted:
                // at 300 with 40 left, the next line starts at 260.
                line_at = at - static_cast<std::uint64_t>(last - from);
                lf = breaks.next();
            }
            for (; lf; lf = breaks.next()) {
                // A line starting at or after `end` belongs to the next range, which finds it
                // through first_line_start, so each line is parsed exactly once.
                if (line_at >= end) return;
                obj_line(std::string_view(from, static_cast<std::size_t>(lf - from) + 1), range,
                         count_vertices);
                line_at += static_cast<std::uint64_t>(lf - from) + 1;
                from = lf + 1;
            }
            if (line_at >= end) return;
            // Keeps the start of an unfinished line. It began before `end`, so reading goes on
            // past the range until its break turns up.
            carry.assign(from, last);
            at = line_at + carry.size();
        }
    }

    // Where the first line starting at or after `begin` starts (`end` or beyond when none starts before it).
    Result<std::uint64_t> first_line_start(std::uint64_t begin, std::uint64_t end, char* buffer) const {
        // Starts one byte early so that a line beginning exactly at `begin` is seen: a break at 99
        // gives 100 for a range starting at 100, and a break at 104 gives 105.
        for (std::uint64_t at = begin - 1; at < end;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, end - at));
            auto n = file_.read_at(buffer, want, at);
            if (!n) return fail(fmt::format("OBJ-Zeile kann nicht gelesen werden: {}", n.error()));
            if (*n == 0) break;
            if (const void* lf = std::memchr(buffer, '\n', *n))
                return at + static_cast<std::uint64_t>(static_cast<const char*>(lf) - buffer) + 1;
            at += *n;
        }
        return end;
    }

    // How many ranges workers may run ahead of the join.
    static constexpr std::size_t kAhead = 8;
    // Reads past a range's end only finish its last line, usually a few bytes.
    static constexpr std::size_t kTailRead = 4096;

    // Not owned; it must outlive the run, and all workers read from it at their own offsets.
    const scene3d::ModelFile& file_;
    const std::uint64_t rangeBytes_;
    const std::size_t ranges_;
    // Guards the members below except the two atomics; the mesh is filled only while it is held.
    std::mutex mutex_;
    std::condition_variable ahead_;
    std::size_t next_ = 0;
    std::size_t joined_ = 0;
    bool stopped_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> joinedVertices_{0};
    // Finished ranges waiting for an earlier one, by index.
    std::map<std::size_t, ObjRange> pending_;
    Mesh mesh_;
    std::vector<std::size_t> indices_;
    std::optional<std::string> error_;
    std::exception_ptr failure_;
};

} // namespace

// One lock for both formats, so an OBJ and a 3DS preview are not built at the same time. As a
// local static it is created on first use, which C++ makes thread-safe.
Guarded<std::monostate>& LEGACY_MESH_LOCK() {
    static Guarded<std::monostate> lock("Die OBJ-/3DS-Vorschausperre ist beschädigt.");
    return lock;
}

bool is_wavefront_obj_file(const fs::path& path) {
    return path_checks::is_wavefront_obj_file(path);
}

// `label` is both the expected extension, compared without regard to case, and the word used in
// the messages. The name is checked before the file is opened, and the parser gets the very handle
// whose size was measured.
Result<scene3d::ModelFile> validate_source(const fs::path& path, std::string_view label) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    const std::string_view extension =
        dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
    if (dot == std::string::npos || !text::is_valid_utf8(extension) || !text::ascii_iequals(extension, label))
        return fail(fmt::format("Der Renderer unterstützt nur {}-Dateien.", label));
    auto file = scene3d::open_model_file(path);
    if (!file) return fail(fmt::format("{} kann nicht gelesen werden: {}", label, file.error()));
    if (file->size() < kMinFileBytes || file->size() > kMaxFileBytes)
        return fail(fmt::format("{}-Dateigröße liegt außerhalb des sicheren Bereichs.", label));
    return std::move(*file);
}

Result<Mesh> parse_obj(const fs::path& path, const ObjSplit& split) {
    auto file = validate_source(path, "OBJ");
    if (!file) return fail(file.error());
    if (!is_wavefront_obj_file(path))
        return fail("Die .obj-Datei ist kein textbasiertes Wavefront-3D-Modell.");
    // Lines starting before the byte limit are read; ranges cover that much of the file as opened.
    const std::uint64_t range_bytes = std::max<std::uint64_t>(split.rangeBytes, 1);
    const std::uint64_t text = std::min(file->size(), kObjMaxBytes);
    // Rounded up so that a partial last range counts: 2500 bytes in ranges of 1000 give 3. The
    // minimum of 1 above keeps the division valid.
    const auto ranges = static_cast<std::size_t>((text + range_bytes - 1) / range_bytes);
    unsigned threads = split.threads;
    if (threads == 0) threads = std::clamp(available_processors(), 1u, kObjThreads);
    // More threads than ranges would find no work; a small file with one range is read without
    // starting a thread.
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, ranges));
    return ObjRangeParse(*file, range_bytes, ranges).run(threads);
}

Result<Mesh> parse_obj(const fs::path& path) {
    return parse_obj(path, ObjSplit{});
}

// Separates a failed read, whose own message is passed on, from data that simply ends, which is
// reported as truncated.
Result<std::uint16_t> read_u16(scene3d::BufferedModelReader& reader) {
    unsigned char b[2];
    auto ok = reader.read_exact(b, 2);
    if (!ok) return fail(ok.error());
    if (!*ok) return fail(kTruncated3ds);
    return load_le16(b);
}

Result<float> read_f32(scene3d::BufferedModelReader& reader) {
    unsigned char b[4];
    auto ok = reader.read_exact(b, 4);
    if (!ok) return fail(ok.error());
    if (!*ok) return fail(kTruncated3ds);
    const auto value = std::bit_cast<float>(load_le32(b));
    // Infinity and NaN are stopped here, so every float taken from a 3DS file is finite.
    if (!std::isfinite(value)) return fail("3DS enthält eine ungültige Koordinate.");
    return value;
}

// Entry point for callers that supply their own bounds and counters; the reader must stand at the
// start of a chunk.
Result<ThreeDsObject> read_3ds_object(scene3d::BufferedModelReader& reader, std::uint64_t level_end,
                                      std::uint64_t file_length, std::uint64_t& chunks, unsigned depth) {
    return read_level(reader, level_end, file_length, chunks, depth);
}

Result<Mesh> parse_3ds(const fs::path& path) {
    auto file = validate_source(path, "3DS");
    if (!file) return fail(file.error());
    const std::uint64_t size = file->size();
    scene3d::BufferedModelReader reader(std::move(*file), kReadBuffer);
    std::uint64_t chunks = 0;
    auto object = read_3ds_object(reader, size, size, chunks, 0);
    if (!object) return fail(object.error());
    Mesh mesh;
    if (object->vertices.size() <= kMaxVertices) {
        const std::size_t count = object->vertices.size();
        for (const auto& f : object->faces) {
            if (mesh.triangles.size() >= kMaxTriangles) break;
            // Faces read directly at the top level never went through merge, so their indices are
            // checked here for the first time.
            if (f[0] < count && f[1] < count && f[2] < count) mesh.triangles.push_back(f);
        }
        mesh.positions = std::move(object->vertices);
    }
    if (mesh.triangles.empty()) return fail("3DS enthält keine darstellbare Dreiecksgeometrie.");
    return mesh;
}

Result<model_preview::RgbImage> render_obj_thumbnail(const fs::path& path, std::uint32_t side) {
    // parse_obj is overloaded; the pointer type of render's parameter selects the version that
    // takes just a path.
    return render(&parse_obj, path, side);
}
Result<model_preview::RgbImage> render_3ds_thumbnail(const fs::path& path, std::uint32_t side) {
    return render(&parse_3ds, path, side);
}
Result<viewer_scene::ViewerScene> load_obj_viewer_scene(const fs::path& path) {
    return scene(&parse_obj, "obj", path);
}
Result<viewer_scene::ViewerScene> load_3ds_viewer_scene(const fs::path& path) {
    return scene(&parse_3ds, "3ds", path);
}

} // namespace kestrova::legacy_mesh_preview
