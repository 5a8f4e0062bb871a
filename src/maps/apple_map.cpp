/*
 * Validates map requests and then answers that the map is unavailable; no map work happens here.
 * Small checks for single values are combined by list_of, nullable and record into one check for a
 * whole request. decode chooses the members to demand from the action and runs that check, and the
 * first failure becomes the text of the answer. Nothing about a request is kept afterwards.
 */
#include "maps/apple_map.hpp"

#include "maps/provider.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <limits>

namespace kestrova::apple_map {
namespace {

using Check = std::function<Result<void>(const Json&)>;

Result<void> number(const Json& v) {
    if (!v.is_number()) return fail(json::invalid_type(v, "f64"));
    return {};
}

Result<void> text_value(const Json& v) {
    if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
    return {};
}

Result<void> boolean(const Json& v) {
    if (!v.is_boolean()) return fail(json::invalid_type(v, "a boolean"));
    return {};
}

// The returned check keeps `name` as a view, as record does with its names and keys, so the text
// must outlive the check; the string literals used here do.
Check unsigned_of(std::uint64_t max, std::string_view name) {
    return [max, name](const Json& v) -> Result<void> {
        auto r = json::as_unsigned(v, max, name);
        if (!r) return fail(r.error());
        return {};
    };
}

// `[50.1, 8.6]` passes, while `[50.1]` fails with `invalid length 1`. Integers count as numbers as
// well.
Result<void> pair(const Json& v) {
    if (!v.is_array()) return fail(json::invalid_type(v, "a tuple of size 2"));
    if (v.size() != 2) return fail(fmt::format("invalid length {}, expected a tuple of size 2", v.size()));
    for (const Json& n : v)
        if (auto r = number(n); !r) return r;
    return {};
}

// The inner check is copied into the closure because the result outlives this call. An empty list
// passes.
Check list_of(Check item) {
    return [item](const Json& v) -> Result<void> {
        if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
        for (const Json& e : v)
            if (auto r = item(e); !r) return r;
        return {};
    };
}

// Concerns only a value that is present; a missing member is a matter for `required`. `center`
// uses both and may be absent or null, whereas `revision` of `select` may be absent but gets no
// allowance for null.
Check nullable(Check inner) {
    return [inner](const Json& v) -> Result<void> {
        if (v.is_null()) return {};
        return inner(v);
    };
}

struct Member {
    std::string_view key;
    Check check;
    bool required = true;
};

// Members are checked in declared order and the first failure is returned. Members of the request
// that are not declared are ignored.
Check record(std::string_view name, std::vector<Member> members) {
    return [name, members](const Json& v) -> Result<void> {
        if (!v.is_object()) return fail(json::invalid_type(v, fmt::format("struct {}", name)));
        for (const Member& m : members) {
            auto it = v.find(m.key);
            if (it == v.end()) {
                if (m.required) return fail(fmt::format("missing field `{}`", m.key));
                continue;
            }
            if (auto r = m.check(*it); !r) return r;
        }
        return {};
    };
}

// Built on first use and then shared; members_of copies it into its lists.
const Check& frame() {
    static const Check c = record("Frame", {{"x", number},
                                            {"y", number},
                                            {"width", number},
                                            {"height", number},
                                            {"clipTop", number},
                                            {"clipBottom", number},
                                            {"hidden", boolean}});
    return c;
}

const Check& tour() {
    static const Check arrow = record("TourArrow", {{"point", pair}, {"angle", number}});
    static const Check c = record("Tour", {{"points", list_of(pair)},
                                           {"color", text_value},
                                           {"title", text_value},
                                           {"start", text_value},
                                           {"end", text_value},
                                           {"arrows", list_of(arrow)}});
    return c;
}

// Demands `session` throughout. `state`, `fit` and `stop` have no branch because nothing more is
// asked of them. An unknown action would look the same here, so decode has to refuse it first.
std::vector<Member> members_of(std::string_view action) {
    const Check u32 = unsigned_of(std::numeric_limits<std::uint32_t>::max(), "u32");
    const Check u64 = unsigned_of(std::numeric_limits<std::uint64_t>::max(), "u64");
    const Check label = record("Label", {{"name", text_value}, {"latitude", number}, {"longitude", number}});
    std::vector<Member> m{{"session", text_value}};
    if (action == "start") {
        m.push_back({"points", list_of(pair)});
        m.push_back({"frame", frame()});
        m.push_back({"center", nullable(pair), false});
        m.push_back({"zoom", nullable(number), false});
    } else if (action == "points") {
        m.push_back({"points", list_of(pair)});
        m.push_back({"revision", u32});
    } else if (action == "frame") {
        m.push_back({"frame", frame()});
    } else if (action == "select") {
        m.push_back({"index", u64});
        m.push_back({"revision", u32, false});
    } else if (action == "labels") {
        m.push_back({"labels", list_of(label)});
    } else if (action == "tours") {
        m.push_back({"tours", list_of(tour())});
        m.push_back({"revision", u32});
    }
    return m;
}

// A new action needs its name here and in decode's error text, plus a branch in members_of if it
// has members of its own.
constexpr std::array<std::string_view, 9> kActions = {"start",  "points", "frame", "state", "fit",
                                                      "select", "labels", "tours", "stop"};

} // namespace

Result<void> decode(const Json& request) {
    if (!request.is_object()) return fail(json::invalid_type(request, "internally tagged enum Request"));
    auto it = request.find("action");
    if (it == request.end()) return fail("missing field `action`");
    if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
    const std::string action = it->get<std::string>();
    bool known = false;
    for (std::string_view a : kActions)
        known = known || a == action;
    if (!known)
        return fail(fmt::format("unknown variant `{}`, expected one of `start`, `points`, `frame`, `state`, "
                                "`fit`, `select`, `labels`, `tours`, `stop`",
                                action));
    return record("Request", members_of(action))(request);
}

// The first value of the answer is true only when the request itself was malformed; a well-formed
// one still gets the unavailable text.
Answer apple_map(const Json& request) {
    if (auto r = decode(request); !r) return {true, r.error()};
    return {false, map_tiles::kMapUnavailable};
}

// Does nothing, as no state is held between requests that would need releasing.
void forget(const std::string&) {}

} // namespace kestrova::apple_map
