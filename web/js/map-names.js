// The page's side of the user's place and trip names: matching a point against stored names, the centre
// and radius of a group, the check of a place before it is sent, and Store, a thin client of the five names
// commands. It keeps no names and no token of its own: the library map holds the last answer and passes its
// token into each change. There is no geocoding: names come only from the user.
// Published as KestrovaMapNames for the page and imported by the node tests.

export const DEFAULT_RADIUS_METERS = 2000;
export const MAX_NAME = 120;
const MIN_RADIUS = 500;
const MAX_TRIP_RADIUS = 50000;

// Kilometres on a sphere of 6371 km; the trip module's own function when it is loaded (same formula).
export function distance(a, b) {
    const trips = globalThis.KestrovaMapTrips;
    if (trips && typeof trips.distance === "function") return trips.distance(a, b);
    const rad = Math.PI / 180;
    const dLat = (b[0] - a[0]) * rad;
    const dLng = (b[1] - a[1]) * rad;
    const s = Math.sin(dLat / 2) ** 2 + Math.cos(a[0] * rad) * Math.cos(b[0] * rad) * Math.sin(dLng / 2) ** 2;
    const h = Math.min(1, Math.max(0, s));
    return 6371 * 2 * Math.asin(Math.sqrt(h));
}

export function validPoint(point) {
    return (
        Array.isArray(point) &&
        point.length === 2 &&
        typeof point[0] === "number" &&
        typeof point[1] === "number" &&
        Number.isFinite(point[0]) &&
        Number.isFinite(point[1]) &&
        Math.abs(point[0]) <= 90 &&
        Math.abs(point[1]) <= 180
    );
}

// The mean point. A group on both sides of the 180° meridian (Fiji) would average to near 0° and be named
// off Africa, so when shifting western longitudes by 360° narrows their span, the mean is taken so.
export function centroid(points) {
    const valid = (Array.isArray(points) ? points : []).filter(validPoint);
    if (!valid.length) return null;
    const lat = valid.reduce((sum, p) => sum + p[0], 0) / valid.length;
    const lngs = valid.map((p) => p[1]);
    const shifted = lngs.map((l) => (l < 0 ? l + 360 : l));
    const span = (list) => Math.max(...list) - Math.min(...list);
    if (span(shifted) < span(lngs)) {
        let mean = shifted.reduce((a, b) => a + b, 0) / valid.length;
        if (mean > 180) mean -= 360;
        return [lat, mean];
    }
    return [lat, lngs.reduce((a, b) => a + b, 0) / valid.length];
}

function reachKm(entry) {
    const r = Number(entry?.radiusMeters);
    return Math.max(Number.isFinite(r) ? r : 0, 500) / 1000;
}

function nearest(entries, point) {
    let best = null;
    let bestKm = Infinity;
    for (const entry of entries) {
        const km = distance([entry?.latitude, entry?.longitude], point);
        if (!(km <= reachKm(entry))) continue; // NaN never matches
        if (best === null || km < bestKm) {
            best = entry;
            bestKm = km;
        }
    }
    return best;
}

export function match(places, point) {
    if (!Array.isArray(places) || !validPoint(point)) return null;
    return nearest(places, point);
}

export function matchTrip(trips, point, startDay) {
    if (!Array.isArray(trips) || !validPoint(point) || typeof startDay !== "string" || startDay === "") return null;
    return nearest(
        trips.filter((t) => t?.startDay === startDay),
        point,
    );
}

export function tripRadius(points, center) {
    if (!validPoint(center)) return DEFAULT_RADIUS_METERS;
    const valid = (Array.isArray(points) ? points : []).filter(validPoint);
    if (!valid.length) return DEFAULT_RADIUS_METERS;
    const maxKm = Math.max(...valid.map((p) => distance(center, p)));
    return Math.min(MAX_TRIP_RADIUS, Math.max(MIN_RADIUS, Math.floor(maxKm * 1000 + 0.5)));
}

function cleanName(value, message) {
    const name = typeof value === "string" ? value.trim() : "";
    if (!name || name.length > MAX_NAME) throw new Error(message);
    return name;
}

export function validatePlace(place) {
    const name = cleanName(place?.name, "Invalid place name");
    if (!validPoint([place.latitude, place.longitude])) throw new Error("Invalid place coordinates");
    const r = place.radiusMeters;
    const radiusMeters = typeof r === "number" && Number.isFinite(r) && r >= 50 && r <= 100000 ? r : DEFAULT_RADIUS_METERS;
    return { name, latitude: place.latitude, longitude: place.longitude, radiusMeters };
}

export class Store {
    // invoke(command, args) is the page's command function.
    constructor(invoke, profileId) {
        this.invoke = invoke;
        this.profileId = profileId;
    }

    static wrap(answer) {
        return {
            places: Array.isArray(answer?.places) ? answer.places : [],
            trips: Array.isArray(answer?.trips) ? answer.trips : [],
            token: answer?.token,
        };
    }

    async call(command, args) {
        return Store.wrap(await this.invoke(command, { profileId: this.profileId, ...args }));
    }

    load() {
        return this.call("get_map_names", {});
    }

    async save(token, place) {
        const clean = validatePlace(place);
        return this.call("set_place_name", { expectedToken: token, ...clean });
    }

    remove(token, latitude, longitude) {
        return this.call("remove_place_name", { expectedToken: token, latitude, longitude });
    }

    async saveTrip(token, trip) {
        const name = cleanName(trip?.name, "Invalid trip name");
        const { latitude, longitude, radiusMeters, startDay } = trip;
        return this.call("set_trip_name", { expectedToken: token, name, latitude, longitude, radiusMeters, startDay });
    }

    removeTrip(token, latitude, longitude, startDay) {
        return this.call("remove_trip_name", { expectedToken: token, latitude, longitude, startDay });
    }
}

globalThis.KestrovaMapNames = Object.freeze({
    DEFAULT_RADIUS_METERS,
    MAX_NAME,
    distance,
    validPoint,
    centroid,
    match,
    matchTrip,
    tripRadius,
    validatePlace,
    Store,
});
