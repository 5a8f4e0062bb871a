import assert from "node:assert/strict";
import { test } from "node:test";
import { DEFAULT_RADIUS_METERS, Store, centroid, distance, match, matchTrip, tripRadius, validPoint, validatePlace } from "../../../web/js/map-names.js";

// A point `km` north of [48, 11] (one degree of latitude is 111.195 km on the 6371 km sphere).
const north = (km) => [48 + km / 111.19492664455873, 11];

test("match takes the nearest covering place, at least 500 m of reach, ties to the earlier", () => {
    const at = (km, name, radiusMeters) => ({ name, latitude: north(km)[0], longitude: 11, radiusMeters });
    const cases = [
        [[at(0.4, "small", 100)], "small"],
        [[at(0.6, "small", 100)], null],
        [[at(0.3, "far"), at(0.2, "near")].map((p) => ({ ...p, radiusMeters: 2000 })), "near"],
        [[at(0.2, "first", 2000), at(0.2, "second", 2000)], "first"],
        [[at(0.4, "text radius", "x")], "text radius"],
        [[{ name: "nan", latitude: NaN, longitude: 11, radiusMeters: 2000 }], null],
    ];
    for (const [places, expected] of cases) assert.equal(match(places, [48, 11])?.name ?? null, expected, JSON.stringify(places));
    assert.equal(match("no list", [48, 11]), null);
    assert.equal(match([at(0, "x", 2000)], [95, 11]), null);
});

test("matchTrip only matches trips of exactly that start day", () => {
    const trips = [{ name: "Tour", latitude: 48, longitude: 11, radiusMeters: 2000, startDay: "2024-05-01" }];
    assert.equal(matchTrip(trips, [48, 11], "2024-05-01")?.name, "Tour");
    assert.equal(matchTrip(trips, [48, 11], "2024-05-02"), null);
    assert.equal(matchTrip(trips, [48, 11], ""), null);
});

test("points, centre and radius of a group", () => {
    assert.equal(validPoint([-90, 180]), true);
    for (const bad of [[91, 0], ["1", 2], [1], [1, 2, 3], [NaN, 0], [0, Infinity], null]) assert.equal(validPoint(bad), false, String(bad));
    assert.deepEqual(centroid([[10, 20], [20, 40], [95, 0]]), [15, 30]);
    assert.equal(centroid([]), null);
    assert.equal(centroid("x"), null);
    // Both sides of the 180° meridian: the centre stays there, not off Africa.
    const [lat, lng] = centroid([[-17.8, 178.4], [-16.8, -179.9], [-18.1, 177.5]]);
    assert.ok(Math.abs(lat + 17.5667) < 1e-3);
    assert.ok(Math.abs(lng - 178.6667) < 1e-3, String(lng));
    assert.deepEqual(centroid([[0, -170], [0, -172]]), [0, -171]);
    const [, across] = centroid([[0, 179], [0, -178]]);
    assert.ok(Math.abs(across - -179.5) < 1e-9, String(across));

    assert.equal(tripRadius([[48, 11], [48, 11]], [48, 11]), 500);
    assert.equal(tripRadius([north(80)], [48, 11]), 50000);
    assert.equal(tripRadius([north(3)], [48, 11]), 3000);
    assert.equal(tripRadius([north(3)], [99, 11]), DEFAULT_RADIUS_METERS);
});

test("the own distance agrees with the trip module's", () => {
    assert.ok(Math.abs(distance([48, 11], north(10)) - 10) < 1e-9);
    globalThis.KestrovaMapTrips = { distance: () => 42 };
    try {
        assert.equal(distance([0, 0], [1, 1]), 42);
    } finally {
        delete globalThis.KestrovaMapTrips;
    }
});

test("validatePlace cleans or refuses before anything is sent", () => {
    assert.deepEqual(validatePlace({ name: "  Alm  ", latitude: 47, longitude: 11, radiusMeters: 20 }), { name: "Alm", latitude: 47, longitude: 11, radiusMeters: 2000 });
    assert.equal(validatePlace({ name: "x", latitude: 47, longitude: 11, radiusMeters: 100000 }).radiusMeters, 100000);
    assert.equal(validatePlace({ name: "ü".repeat(120), latitude: 47, longitude: 11 }).name.length, 120);
    for (const [place, message] of [
        [{ name: "  ", latitude: 47, longitude: 11 }, "Invalid place name"],
        [{ name: "ü".repeat(121), latitude: 47, longitude: 11 }, "Invalid place name"],
        [{ name: 5, latitude: 47, longitude: 11 }, "Invalid place name"],
        [{ name: "x", latitude: 91, longitude: 11 }, "Invalid place coordinates"],
        [{ name: "x", latitude: "47", longitude: 11 }, "Invalid place coordinates"],
    ])
        assert.throws(() => validatePlace(place), { message }, JSON.stringify(place));
});

test("Store sends the five commands with the profile and token, refuses bad names before sending", async () => {
    const sent = [];
    const answers = [{ places: [{ name: "A" }], token: "t1" }, null, { trips: [], places: [], token: "t3" }];
    const store = new Store(async (command, args) => {
        sent.push([command, args]);
        const answer = answers.shift();
        if (answer === null) throw "map_names_unavailable";
        return answer;
    }, "p1");
    assert.deepEqual(await store.load(), { places: [{ name: "A" }], trips: [], token: "t1" });
    await assert.rejects(store.save("t1", { name: " Alm ", latitude: 47, longitude: 11, radiusMeters: 10 }), (e) => e === "map_names_unavailable");
    await store.saveTrip("t1", { name: " Tour ", latitude: 1, longitude: 2, radiusMeters: 700, startDay: "2024-05-01" });
    await assert.rejects(store.saveTrip("t1", { name: "   " }), { message: "Invalid trip name" });
    await assert.rejects(store.save("t1", { name: "x", latitude: 91, longitude: 0 }), { message: "Invalid place coordinates" });
    assert.deepEqual(sent, [
        ["get_map_names", { profileId: "p1" }],
        ["set_place_name", { profileId: "p1", expectedToken: "t1", name: "Alm", latitude: 47, longitude: 11, radiusMeters: 2000 }],
        ["set_trip_name", { profileId: "p1", expectedToken: "t1", name: "Tour", latitude: 1, longitude: 2, radiusMeters: 700, startDay: "2024-05-01" }],
    ]);
    const calls = [];
    const other = new Store(async (c, a) => (calls.push([c, a]), {}), "p2");
    assert.deepEqual(await other.remove("t", 1, 2), { places: [], trips: [], token: undefined });
    await other.removeTrip("t", 1, 2, "2024-05-01");
    assert.deepEqual(calls, [
        ["remove_place_name", { profileId: "p2", expectedToken: "t", latitude: 1, longitude: 2 }],
        ["remove_trip_name", { profileId: "p2", expectedToken: "t", latitude: 1, longitude: 2, startDay: "2024-05-01" }],
    ]);
});
