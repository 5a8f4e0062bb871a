// The generated library of the map benches: n located photos, five years of day walks over the Alps.
// Self-contained, so page.evaluate can run it in the page.
export function locatedLibrary(n) {
    const start = Date.UTC(2020, 0, 1, 8) / 1000;
    const perDay = Math.ceil(n / (5 * 365));
    const files = [];
    for (let i = 0; i < n; i += 1) {
        const day = Math.floor(i / perDay);
        const step = i % perDay;
        files.push({ name: `p${i}.jpg`, path: `${day}/p${i}.jpg`, fileKind: "image", fileExtension: "jpg", createdAt: start + day * 86_400 + step * 600, modifiedAt: 0, fileCreatedAt: 0, latitude: 46 + ((day * 37) % 200) * 0.01 + step * 0.0027, longitude: 8 + ((day * 53) % 400) * 0.01 });
    }
    return { folderStructure: { name: "lib", path: "/", children: [] }, images: { "/": files }, exifPending: 0 };
}
