// The one admission test for map positions: both finite numbers, |latitude| <= 90, |longitude| <= 180.
export function coordinates(latitude, longitude) {
    if (typeof latitude !== "number" || typeof longitude !== "number") return null;
    if (!Number.isFinite(latitude) || !Number.isFinite(longitude)) return null;
    if (Math.abs(latitude) > 90 || Math.abs(longitude) > 180) return null;
    return [latitude, longitude];
}
