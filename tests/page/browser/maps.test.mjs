// The lightbox's capture-location map on the real page: the offline world map by default (no request
// leaves the host), the polar limit, and online tiles only after consent, through the tile double.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startHost } from "./harness.mjs";
import { captureScreenPixels, openPage, suiteHost } from "./page-session.mjs";
import { recordCalls } from "./sidebar-fixture.mjs";
import { startTileDouble } from "./tile-double.mjs";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { openFolder, pictureFolder } from "./analysis-fixture.mjs";

const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
const record = (name, extra = {}) => ({ name, path: name, fileKind: "image", fileExtension: "jpg", createdAt: 0, modifiedAt: 0, fileCreatedAt: 0, ...extra });
const HOSTILE = '<img src=x onerror="window.x=1">';

async function openLightbox(page, files) {
    await page.route("**/__file/**", (route) => route.fulfill({ status: 200, contentType: "image/png", body: PNG }));
    await page.evaluate((f) => window.KestrovaPage.lightbox.open({ basePath: "/lib", files: f, index: 0 }), files);
}
const mapText = (page, selector) => page.locator(`#lightboxLocationMap ${selector}`).textContent();

describe("capture-location map", () => {
    let tiles;
    let host;
    before(async () => {
        tiles = await startTileDouble();
        host = await startHost({ hostArgs: tiles.hostArgs });
    });
    after(async () => {
        await host?.close();
        await tiles?.close();
    });

    test("the offline world map draws by itself, labels as text, nothing online", async () => {
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        const outside = [];
        page.on("request", (r) => {
            if (!r.url().startsWith(host.base) && !r.url().startsWith("data:")) outside.push(r.url());
        });
        await openLightbox(page, [record(HOSTILE, { latitude: 48.137154, longitude: 11.576124 }), record("b.jpg", { latitude: 86, longitude: 10 })]);
        await page.waitForSelector("#lightboxLocationMap .map-canvas.offline-map.leaflet-container");
        await page.waitForSelector("#lightboxLocationMap .offline-country-label");
        assert.equal(await mapText(page, ".map-heading"), "Capture location");
        assert.equal(await mapText(page, ".map-position"), "48.13715° N, 11.57612° E");
        assert.match(await mapText(page, ".map-notice"), /^Offline map · /);
        assert.equal(await page.locator("#lightboxLocationMap .map-load").isHidden(), true, "loaded");
        const labels = await page.$$eval("#lightboxLocationMap .offline-country-label, #lightboxLocationMap .offline-city-label", (els) => els.map((e) => e.textContent));
        assert.ok(labels.includes("Austria") && labels.includes("· Vienna"), labels.join(", "));
        assert.ok(labels.length <= 150);
        // The world is painted where the map puts the photo: the canvas under Munich has the land colour.
        const colours = await page.evaluate(() => {
            const canvas = document.querySelector("#lightboxLocationMap .leaflet-overlay-pane canvas");
            const icon = document.querySelector("#lightboxLocationMap .leaflet-marker-icon").getBoundingClientRect();
            const box = canvas.getBoundingClientRect();
            const k = canvas.width / box.width;
            const pixel = (x, y) => [...canvas.getContext("2d").getImageData(Math.round(x * k), Math.round(y * k), 1, 1).data];
            return { munich: pixel(icon.left + 12 - box.left, icon.top + 41 - box.top) };
        });
        assert.deepEqual(colours.munich, [232, 231, 213, 255], "land colour under the photo");
        assert.equal(await page.locator("#lightboxLocationMap .map-online").textContent(), "Allow online maps…");

        // Latitude 86 is beyond the map's limit: no map, the polar text, no load. The offline map loaded by
        // itself and left the focus on the page, so the arrow keys still step the lightbox.
        assert.equal(await page.evaluate(() => document.activeElement.closest("#lightboxLocationMap")), null);
        await page.keyboard.press("ArrowRight");
        await page.waitForFunction(() => document.querySelector("#lightboxLocationMap .map-status")?.textContent === "This position is outside the supported map region.");
        assert.equal(await page.locator("#lightboxLocationMap .map-load").isDisabled(), true);
        assert.equal(await page.locator("#lightboxLocationMap .leaflet-container").count(), 0);

        // Keys other than Escape stay in a focused map; Escape still closes the lightbox.
        await page.keyboard.press("ArrowLeft");
        await page.waitForSelector("#lightboxLocationMap .leaflet-container");
        await page.focus("#lightboxLocationMap .map-canvas");
        await page.keyboard.press("ArrowRight");
        assert.equal(await page.evaluate(() => window.KestrovaPage.lightbox.state().index), 0);
        await page.keyboard.press("Escape");
        assert.equal(await page.evaluate(() => window.KestrovaPage.lightbox.isOpen()), false);

        assert.deepEqual(calls.of("start_map_session"), []);
        assert.deepEqual(calls.of("get_map_tile"), []);
        assert.deepEqual(outside, []);
        assert.deepEqual(tiles.requests, []);
        assert.equal(await page.evaluate(() => window.x), undefined);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("with consent and auto-load the map switches online and its tiles come through the session", async () => {
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        const settings = await host.invoke(page, "get_map_settings", { profileId: "default" });
        const saved = await host.invoke(page, "set_map_settings", {
            profileId: "default",
            expectedToken: settings.value.token,
            settings: { onlineAllowed: true, provider: "osm-standard", autoLibrary: false, autoPhoto: true },
        });
        assert.equal(saved.ok, true, saved.error);
        await page.evaluate(() => window.KestrovaPage.loadMapSettings?.() ?? window.refreshKestrovaMapSettings());
        await openLightbox(page, [record("a.jpg", { latitude: 48.137154, longitude: 11.576124 })]);
        await page.waitForFunction(() => document.querySelector("#lightboxLocationMap .map-load")?.hidden === true && !document.querySelector("#lightboxLocationMap .offline-map"), null, { timeout: 20000 });
        const [session] = calls.of("start_map_session");
        assert.deepEqual(session.args, { providerId: "osm-standard", accessToken: saved.value.token });
        assert.ok(tiles.requests.length > 0 && tiles.requests.every((p) => /^\/13\/\d+\/\d+\.png$/.test(p)), tiles.requests.join(" "));
        assert.equal(calls.of("get_map_tile").length, tiles.requests.length, "each tile asked once, none twice");
        assert.equal(await page.locator("#lightboxLocationMap .map-offline").isHidden(), false);

        // Back to the offline map: the session ends and no further tile is asked.
        const asked = calls.of("get_map_tile").length;
        await page.click("#lightboxLocationMap .map-offline");
        await page.waitForSelector("#lightboxLocationMap .offline-map.leaflet-container");
        await page.waitForFunction(() => document.querySelector("#lightboxLocationMap .offline-country-label"));
        assert.deepEqual(calls.of("end_map_session").map((c) => Object.keys(c.args).sort()), [["accessToken", "sessionId"]]);
        assert.equal(calls.of("get_map_tile").length, asked);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the world is fetched early only while the library map would open offline", async () => {
        const save = async (page, settings) => {
            const current = await host.invoke(page, "get_map_settings", { profileId: "default" });
            const saved = await host.invoke(page, "set_map_settings", { profileId: "default", expectedToken: current.value.token, settings });
            assert.equal(saved.ok, true, saved.error);
            await page.evaluate(() => window.KestrovaPage.loadMapSettings?.() ?? window.refreshKestrovaMapSettings());
        };
        const { page, errors } = await openPage(host);
        const fetched = [];
        page.on("request", (r) => r.url().endsWith("/maps/world.json") && fetched.push(r.url()));
        await save(page, { onlineAllowed: true, provider: "osm-standard", autoLibrary: true, autoPhoto: false });
        const data = { folderStructure: { name: "lib", path: "/", children: [] }, images: { "/": [record("a.jpg", { latitude: 48.137, longitude: 11.576 })] }, exifPending: 0 };
        await page.evaluate((d) => window.KestrovaPage.gallery.show(d, { basePath: "/lib" }), data);
        await page.hover('#viewModeToggle [data-mode="map"]');
        // The early load waits for idle time, at most 2 s.
        await page.waitForTimeout(2500);
        assert.deepEqual(fetched, []);
        // Without the automatic online map the library map opens offline: the next draw or pointer loads it.
        await save(page, { onlineAllowed: true, provider: "osm-standard", autoLibrary: false, autoPhoto: false });
        await page.mouse.move(0, 0);
        const request = page.waitForRequest((r) => r.url().endsWith("/maps/world.json"));
        await page.hover('#viewModeToggle [data-mode="map"]');
        await request;
        assert.equal(fetched.length, 1);
        await save(page, { onlineAllowed: false, provider: "osm-standard", autoLibrary: false, autoPhoto: false });
        assert.deepEqual(errors, []);
        await page.close();
    });
});

describe("library map", () => {
    const host = suiteHost();

    async function showLibrary(page, files) {
        const data = { folderStructure: { name: "lib", path: "/", children: [] }, images: { "/": files }, exifPending: 0 };
        await page.evaluate((d) => window.KestrovaPage.gallery.show(d, { basePath: "/lib" }), data);
        await page.click('#viewModeToggle [data-mode="map"]');
        await page.waitForSelector("#libraryMap .leaflet-container");
    }

    // Country rings run millions of pixels past the view this close; the land must still be painted.
    test("a group of photos in Berlin opened close up has land under it down to the closest zoom", async () => {
        const { page, errors } = await openPage(host);
        // Thirty photos within about a kilometre: opening their cluster zooms to them (zoom 15 or 16).
        const files = Array.from({ length: 30 }, (_, i) => record(`b${i}.jpg`, { latitude: 52.515 + (i % 6) * 0.0012, longitude: 13.4 + Math.floor(i / 6) * 0.003 }));
        await showLibrary(page, files);
        await page.waitForSelector("#libraryMap .leaflet-offlineLabels-pane", { state: "attached" });
        await page.locator("#libraryMap .marker-cluster", { hasText: "30" }).click();
        await page.waitForFunction(() => !document.querySelector("#libraryMap .library-map-group").hidden);
        // The share of the map that the screen shows in the land colour, after the next paint.
        const landShare = async () => {
            await captureScreenPixels(page, "#libraryMap .leaflet-container");
            return page.evaluate(() => {
                const all = window.screenPixels.data;
                let land = 0;
                for (let i = 0; i < all.length; i += 4) if (all[i] === 232 && all[i + 1] === 231 && all[i + 2] === 213) land += 1;
                return land / (all.length / 4);
            });
        };
        const map = await page.locator("#libraryMap .leaflet-container").boundingBox();
        // From the zoom the group opened at, a double click each (around a point off the markers) up to the
        // map's closest, where its zoom-in button turns disabled.
        const closest = () => page.locator("#libraryMap .leaflet-control-zoom-in").evaluate((e) => e.classList.contains("leaflet-disabled"));
        let steps = 0;
        for (;;) {
            const share = await landShare();
            assert.ok(share > 0.5, `${steps} steps in: land on ${share} of the map`);
            if (await closest()) break;
            assert.ok(++steps <= 12);
            await page.mouse.dblclick(map.x + map.width / 2, map.y + 20);
        }
        assert.ok(steps >= 6, `the group opened at zoom ${22 - steps}, not 16 or below`);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("markers and clusters on the offline map; a small cluster opens as a group; names stay text", async () => {
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        // Ten photos close together in Munich, one in Berlin, one beyond the map's limit, one without GPS.
        const files = [
            ...Array.from({ length: 10 }, (_, i) => record(i === 0 ? HOSTILE : `m${i}.jpg`, { latitude: 48.137 + i * 0.0005, longitude: 11.576 })),
            record("berlin.jpg", { latitude: 52.52, longitude: 13.405 }),
            record("polar.jpg", { latitude: 86, longitude: 10 }),
            record("nogps.jpg"),
        ];
        // The view, for the map's own events.
        await page.evaluate(async () => {
            const { LibraryMapView } = await import(new URL("js/library-map-view.js", document.baseURI).href);
            const own = LibraryMapView.prototype.populateMap;
            LibraryMapView.prototype.populateMap = function () {
                window.kestrovaMapView = this;
                return own.call(this);
            };
        });
        await showLibrary(page, files);
        await page.waitForSelector("#libraryMap .marker-cluster");
        assert.equal(await page.locator("#libraryMap .library-map-result").textContent(), "12 Photos with GPS · On the map: 11");
        assert.equal(await page.locator("#libraryMap .map-position").textContent(), "Photos with GPS: 12 / 13 · Without GPS: 1");
        const rows = await page.$$eval("#libraryMap .library-map-row-name", (els) => els.map((e) => e.textContent));
        assert.ok(rows.includes(HOSTILE), rows.join(", "));
        assert.equal(await page.locator("#libraryMap img[src='x']").count(), 0);

        const cluster = page.locator("#libraryMap .marker-cluster", { hasText: "10" });
        await cluster.click();
        await page.waitForFunction(() => !document.querySelector("#libraryMap .library-map-group").hidden);
        assert.equal(await page.locator("#libraryMap .library-map-group-label").textContent(), "Photos in this group: 10");
        assert.equal(await page.locator("#libraryMap .library-map-row").count(), 10);
        // The page's control look: the provider choice draws the sprite's chevron instead of the engine's
        // arrow, the group's buttons never break their text, and the world map's names lie under the markers.
        await page.waitForSelector("#libraryMap .leaflet-offlineLabels-pane", { state: "attached" });
        const look = await page.evaluate(() => {
            const root = document.querySelector("#libraryMap");
            const oneLine = (button) => {
                const range = document.createRange();
                range.selectNodeContents(button);
                return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size === 1;
            };
            const pane = (name) => Number(getComputedStyle(root.querySelector(`.leaflet-${name}-pane`)).zIndex);
            return {
                appearance: getComputedStyle(root.querySelector(".library-map-provider")).appearance,
                chevron: root.querySelectorAll(".library-map-provider-field use[href='#i-chevron']").length,
                lines: [...root.querySelectorAll(".library-map-group-actions > button:not([hidden])")].map(oneLine),
                labelsUnder: root.querySelectorAll(":not(.leaflet-offlineLabels-pane) > :is(.offline-city-label, .offline-country-label)").length === 0 && pane("offlineLabels") < pane("marker"),
            };
        });
        assert.deepEqual(look, { appearance: "none", chevron: 1, lines: [true, true], labelsUnder: true });
        await page.click("#libraryMap .library-map-group-close");
        assert.equal(await page.locator("#libraryMap .library-map-group").isHidden(), true);

        // A row opens the photo in the lightbox; the map is dropped meanwhile and returns where it was.
        const camera = async () => {
            const box = await page.locator("#libraryMap .marker-cluster", { hasText: "10" }).boundingBox();
            const map = await page.locator("#libraryMap .leaflet-container").boundingBox();
            // Relative to the map's centre: the canvas may change its height, the camera keeps the centre.
            return [Math.round(box.x - map.x - map.width / 2), Math.round(box.y - map.y - map.height / 2)];
        };
        const canvas = await page.locator("#libraryMap .leaflet-container").boundingBox();
        await page.mouse.move(canvas.x + canvas.width / 2 + 40, canvas.y + 60);
        await page.mouse.down();
        await page.mouse.move(canvas.x + canvas.width / 2 - 20, canvas.y + 100, { steps: 5 });
        // The drag's inertia moves the map on after the release: the camera is read once it has come to rest.
        await page.evaluate(() => {
            window.kestrovaAtRest = new Promise((resolve) => window.kestrovaMapView.map.once("moveend", () => resolve(true)));
        });
        await page.mouse.up();
        await page.evaluate(() => window.kestrovaAtRest);
        const before = await camera();
        await page.locator("#libraryMap .library-map-row", { hasText: "berlin.jpg" }).click();
        await page.waitForFunction(() => window.KestrovaPage.lightbox.isOpen());
        assert.equal(await page.locator("#libraryMap .leaflet-container").count(), 0);
        await page.evaluate(() => window.KestrovaPage.lightbox.close());
        await page.waitForSelector("#libraryMap .marker-cluster");
        assert.deepEqual(await camera(), before);
        assert.deepEqual(calls.of("start_map_session"), []);
        assert.equal(await page.evaluate(() => window.x), undefined);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("back in map mode the same library keeps its search, and a photo moved in place meanwhile shows where it is now", async () => {
        const { page, errors } = await openPage(host);
        await showLibrary(page, [record("a.jpg", { latitude: 48.137, longitude: 11.576 }), record("b.jpg", { latitude: 52.52, longitude: 13.405 })]);
        const eastOfA = async () => {
            const a = await page.locator('#libraryMap .leaflet-marker-icon[title="a.jpg"]').boundingBox();
            const b = await page.locator('#libraryMap .leaflet-marker-icon[title="b.jpg"]').boundingBox();
            return b.x > a.x;
        };
        const again = async () => {
            await page.click('#viewModeToggle [data-mode="folders"]');
            await page.click('#viewModeToggle [data-mode="map"]');
            await page.waitForSelector('#libraryMap .leaflet-marker-icon[title="b.jpg"]');
        };
        assert.equal(await eastOfA(), true);
        await page.fill("#libraryMap .library-map-search", "b.jpg");
        await page.waitForFunction(() => document.querySelectorAll("#libraryMap .library-map-row").length === 1);
        await again();
        assert.equal(await page.locator("#libraryMap .library-map-row").count(), 1, "the same library: the search stays");

        // Berlin's photo moved to Madrid in its own record: the map is of another library now.
        await page.click('#viewModeToggle [data-mode="folders"]');
        await page.evaluate(() => Object.assign(window.KestrovaPage.state.galleryData.images["/"][1], { latitude: 40.4168, longitude: -3.7038 }));
        await page.click('#viewModeToggle [data-mode="map"]');
        await page.waitForFunction(() => document.querySelectorAll("#libraryMap .library-map-row").length === 2);
        await page.waitForSelector('#libraryMap .leaflet-marker-icon[title="b.jpg"]');
        assert.equal(await eastOfA(), false);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("clusters grown over many batches show their final counts and still open as groups", async () => {
        const { page, errors } = await openPage(host);
        // Two places far apart, each filled across several batches, so their icons are redrawn many times.
        const files = [
            ...Array.from({ length: 700 }, (_, i) => record(`m${i}.jpg`, { latitude: 48.137 + (i % 7) * 0.0004, longitude: 11.576 })),
            ...Array.from({ length: 9 }, (_, i) => record(`b${i}.jpg`, { latitude: 52.52 + i * 0.0004, longitude: 13.405 })),
        ];
        await showLibrary(page, files);
        await page.waitForFunction(() => [...document.querySelectorAll("#libraryMap .marker-cluster")].map((e) => e.textContent).sort().join() === "700,9");
        const faces = await page.$$eval("#libraryMap .marker-cluster", (els) =>
            els.map((e) => [e.textContent, e.className.match(/marker-cluster-(small|medium|large)/)?.[1], e.querySelectorAll("span").length]).sort(),
        );
        assert.deepEqual(faces, [["700", "large", 1], ["9", "small", 1]]);
        await page.locator("#libraryMap .marker-cluster", { hasText: "700" }).click();
        await page.waitForFunction(() => document.querySelector("#libraryMap .library-map-group-label")?.textContent === "Photos in this group: 700");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("markers added in batches cut short by their deadline group and show as one plain addLayers of all", async () => {
        const { page, errors } = await openPage(host);
        // Each batch finds its deadline passed at the first look at the clock, so it ends after a few markers.
        await page.evaluate(async () => {
            const { LibraryMapView } = await import(new URL("js/library-map-view.js", document.baseURI).href);
            const own = LibraryMapView.prototype.markerBatch;
            window.kestrovaBatchSizes = [];
            LibraryMapView.prototype.markerBatch = function (items, from, make) {
                window.kestrovaMapView = this;
                const clock = performance.now;
                let t = clock.call(performance);
                performance.now = () => (t += 5);
                try {
                    const next = own.call(this, items, from, make);
                    window.kestrovaBatchSizes.push(next - from);
                    return next;
                } finally {
                    performance.now = clock;
                }
            };
        });
        // Walks of a few hundred metres in three towns, a pair, and a lone photo, interleaved so each batch
        // touches several places.
        const towns = [[48.137, 11.576], [47.37, 8.54], [45.44, 12.33]];
        const files = Array.from({ length: 420 }, (_, i) => {
            const [lat, lng] = towns[i % 3];
            return record(`w${i}.jpg`, { latitude: lat + ((i * 37) % 101) * 0.00005, longitude: lng + ((i * 53) % 97) * 0.00007 });
        });
        files.push(record("p1.jpg", { latitude: 40.4168, longitude: -3.7038 }), record("p2.jpg", { latitude: 40.4169, longitude: -3.7037 }));
        files.push(record("lone.jpg", { latitude: 59.33, longitude: 18.07 }));
        await showLibrary(page, files);
        await page.waitForFunction((n) => window.kestrovaBatchSizes.reduce((a, b) => a + b, 0) === n, files.length);
        const result = await page.evaluate(() => {
            const view = window.kestrovaMapView;
            // Each cluster with its centre and bounds: the batches refresh them many times, addLayers once.
            const tree = (c) => `${c._zoom}:${c.getChildCount()}@${c._latlng.lat},${c._latlng.lng}/${c._bounds.toBBoxString()}(${[...c._childClusters.map(tree), ...c._markers.map((m) => m.options.title)].sort().join(",")})`;
            const shown = (group) =>
                group._featureGroup
                    .getLayers()
                    .map((l) => (l instanceof L.MarkerCluster ? `${l._zoom}:${l.getChildCount()}` : l.options.title))
                    .sort();
            const reference = L.markerClusterGroup({ animate: false, maxClusterRadius: 55, spiderfyOnMaxZoom: false, zoomToBoundsOnClick: false });
            view.map.addLayer(reference);
            const items = view.mappable();
            reference.addLayers(items.map((item) => L.marker(item.point, { title: item.image.name })));
            const out = { sizes: window.kestrovaBatchSizes, tree: tree(view.cluster._topClusterLevel), wanted: tree(reference._topClusterLevel), shown: shown(view.cluster), shownWanted: shown(reference) };
            view.map.removeLayer(reference);
            return out;
        });
        assert.ok(result.sizes.length > 20 && result.sizes.slice(0, -1).every((n) => n === 16), result.sizes.join(" "));
        assert.equal(result.tree, result.wanted);
        assert.deepEqual(result.shown, result.shownWanted);
        assert.ok(result.shown.includes("lone.jpg") && !result.shown.includes("p1.jpg") && !result.shown.includes("p2.jpg"), result.shown.join(" "));
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the lighter clusters keep the centres, bounds and counts of the library's own, one marker at a time and all at once", async () => {
        const { page, errors } = await openPage(host);
        const result = await page.evaluate(async () => {
            const { leanClusterClass } = await import(new URL("js/map-clusters.js", document.baseURI).href);
            const box = document.createElement("div");
            box.style.cssText = "width: 800px; height: 600px";
            document.body.append(box);
            const map = L.map(box, { minZoom: 0, maxZoom: 18 }).setView([48, 9], 5);
            // Triples a few metres apart make runs of clusters with one child each, down to zoom 8 or so; the
            // neighbours come later, so some of those clusters gain a second child after sharing their child's.
            const places = Array.from({ length: 40 }, (_, k) => [45 + k * 0.173, 6 + k * 0.291]);
            const points = places.flatMap(([lat, lng]) => [[lat, lng], [lat + 0.00001, lng + 0.00003], [lat + 0.00004, lng + 0.00001]]);
            places.forEach(([lat, lng], k) => {
                if (k % 2 === 0) points.push([lat + 0.02, lng + 0.03]);
                if (k % 5 === 0) points.push([lat + 0.0001, lng]);
            });
            const tree = (c) => `${c._zoom}:${c.getChildCount()}@${c._latlng.lat},${c._latlng.lng}/${c._bounds.toBBoxString()}(${[...c._childClusters.map(tree), ...c._markers.map((m) => m.options.title)].sort().join(",")})`;
            const clusters = (c) => [c, ...c._childClusters.flatMap(clusters)];
            const build = (lean, oneByOne) => {
                const group = L.markerClusterGroup({ animate: false, maxClusterRadius: 55 });
                if (lean) group._markerCluster = leanClusterClass(L);
                map.addLayer(group);
                const markers = points.map((p, i) => L.marker(p, { title: `m${i}` }));
                if (oneByOne) for (const m of markers) group.addLayer(m);
                else group.addLayers(markers);
                const top = group._topClusterLevel;
                const single = clusters(top).filter((c) => c._markers.length === 0 && c._childClusters.length === 1);
                const out = { tree: tree(top), shown: group._featureGroup.getLayers().length, shared: single.filter((c) => c._bounds === c._childClusters[0]._bounds).length };
                map.removeLayer(group);
                return out;
            };
            const out = [true, false].map((oneByOne) => ({ lean: build(true, oneByOne), plain: build(false, oneByOne) }));
            map.remove();
            box.remove();
            return out;
        });
        for (const [i, { lean, plain }] of result.entries()) {
            const how = i === 0 ? "one at a time" : "all at once";
            assert.equal(lean.tree, plain.tree, how);
            assert.equal(lean.shown, plain.shown, how);
            assert.ok(lean.shared > 50, `${how}: ${lean.shared} clusters share their child's bounds`);
        }
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("filters: a custom range, a whole year, day steps, topics either-or with a rating, reset", async () => {
        const { page, errors } = await openPage(host);
        const at = (y, m, d) => new Date(y, m - 1, d, 12).getTime() / 1000;
        const place = { latitude: 48.137, longitude: 11.576 };
        const files = [
            record("a.jpg", { ...place, createdAt: at(2024, 3, 2), tags: ["Berg"], rating: 5 }),
            record("b.jpg", { ...place, createdAt: at(2024, 3, 2), tags: ["See"], rating: 2 }),
            record("c.jpg", { ...place, createdAt: at(2024, 7, 9), tags: ["See"], rating: 4 }),
            record("d.jpg", { ...place, createdAt: at(2023, 1, 5), tags: [HOSTILE] }),
            record("e.jpg", { ...place }),
        ];
        await showLibrary(page, files);
        const names = () => page.$$eval("#libraryMap .library-map-row-name", (els) => els.map((e) => e.textContent).sort().join(","));
        const yearLabel = () => page.$eval("#libraryMap .library-map-year", (s) => s.selectedOptions[0].textContent);
        await page.click("#libraryMap .library-map-filter-toggle");
        assert.deepEqual(await page.$$eval("#libraryMap .library-map-year option", (os) => os.map((o) => o.textContent)), ["All years", "2024 (3)", "2023 (1)"]);

        const range = async (from, to) => {
            await page.fill("#libraryMap .library-map-from", from);
            await page.fill("#libraryMap .library-map-to", to);
            await page.click("#libraryMap .library-map-period-apply");
        };
        await range("2024-01-01", "2024-12-31");
        assert.equal(await yearLabel(), "2024 (3)");
        assert.equal(await names(), "a.jpg,b.jpg,c.jpg");
        assert.deepEqual(await page.$$eval("#libraryMap .library-map-month option", (os) => os.map((o) => o.textContent)), ["All months", "March (2)", "July (1)"]);
        await range("2024-01-02", "2024-12-31");
        assert.equal(await yearLabel(), "Custom range");
        assert.equal(await page.locator("#libraryMap .library-map-month").isDisabled(), true);
        // From after To keeps the range in force.
        await range("2024-08-01", "2024-02-01");
        assert.equal(await page.locator("#libraryMap .library-map-period-error").textContent(), "Enter a valid date range: From must not be after To.");
        assert.equal(await names(), "a.jpg,b.jpg,c.jpg");
        assert.equal(await page.locator("#libraryMap .library-map-filter-toggle").textContent(), "Filters · 1");

        await page.selectOption("#libraryMap .library-map-year", "2024");
        assert.equal(await page.locator("#libraryMap .library-map-day-prev").isDisabled(), true);
        await page.click("#libraryMap .library-map-day-next");
        assert.equal(await page.locator("#libraryMap .library-map-day-status").textContent(), "2024-03-02");
        assert.equal(await names(), "a.jpg,b.jpg");
        await page.click("#libraryMap .library-map-day-next");
        assert.equal(await names(), "c.jpg");
        assert.equal(await page.locator("#libraryMap .library-map-day-next").isDisabled(), true);
        await page.click("#libraryMap .library-map-period-all");
        assert.equal(await names(), "a.jpg,b.jpg,c.jpg,d.jpg,e.jpg");

        // Topics are alternatives; a rating narrows them further. A hostile topic stays text.
        const topics = await page.$$eval("#libraryMap .library-map-topics option", (os) => os.map((o) => o.textContent));
        assert.deepEqual(topics.slice(1).sort(), [`${HOSTILE} (1)`, "Berg (1)", "See (2)"].sort());
        await page.selectOption("#libraryMap .library-map-topics", "Berg");
        await page.selectOption("#libraryMap .library-map-topics", "See");
        assert.equal(await names(), "a.jpg,b.jpg,c.jpg");
        await page.selectOption("#libraryMap .library-map-rating", "4");
        assert.equal(await names(), "a.jpg,c.jpg");
        assert.equal(await page.locator("#libraryMap .library-map-filter-toggle").textContent(), "Filters · 3");
        await page.click('#libraryMap .library-map-chip[aria-label="Remove topic: Berg"]');
        assert.equal(await names(), "c.jpg");
        await page.click("#libraryMap .library-map-filter-reset");
        assert.equal(await names(), "a.jpg,b.jpg,c.jpg,d.jpg,e.jpg");
        assert.equal(await page.locator("#libraryMap .library-map-filter-reset").isHidden(), true);
        // A reset while the panel is closed shows in it once it opens again.
        await page.selectOption("#libraryMap .library-map-year", "2024");
        await page.click("#libraryMap .library-map-filter-toggle");
        await page.click("#libraryMap .library-map-filter-reset");
        await page.click("#libraryMap .library-map-filter-toggle");
        assert.equal(await yearLabel(), "All years");
        assert.equal(await page.locator("#libraryMap .library-map-day-status").textContent(), "All days in this selection");
        assert.equal(await page.locator("#libraryMap img[src='x']").count(), 0);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a group browses by years and days; list thumbnails load near the view; the preview shows the selected photo", async () => {
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        const at = (y, m, d, h = 12) => page.evaluate(([y, m, d, h]) => new Date(y, m - 1, d, h).getTime() / 1000, [y, m, d, h]);
        const dates = [await at(2023, 7, 2), await at(2024, 3, 3), await at(2024, 3, 3, 15), await at(2024, 3, 9), 0];
        // Ten photos close together in Munich (one cluster), 300 spread over the Alps for the thumbnails.
        const files = [
            ...Array.from({ length: 10 }, (_, i) => record(`m${i}.jpg`, { latitude: 48.137 + i * 0.0005, longitude: 11.576, createdAt: dates[i % 5] })),
            ...Array.from({ length: 300 }, (_, i) => record(`alp${String(i).padStart(3, "0")}.jpg`, { latitude: 46 + (i % 20) * 0.05, longitude: 8 + Math.floor(i / 20) * 0.1 })),
        ];
        // The list may be drawn again when the map settles, so count every distinct photo a row asked for.
        await page.evaluate(() => {
            window.askedListThumbnails = new Set();
            new MutationObserver((changes) => {
                for (const change of changes)
                    if (change.target.closest?.("#libraryMap .library-map-list") && change.target.dataset.path)
                        window.askedListThumbnails.add(change.target.dataset.path);
            }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["data-path"] });
        });
        await showLibrary(page, files);
        await page.waitForSelector("#libraryMap .library-map-row img");
        const asked = () => page.evaluate(() => window.askedListThumbnails.size);
        const first = await asked();
        assert.ok(first > 0 && first < 200, `${first} thumbnails asked at once`);
        await page.locator("#libraryMap .library-map-list").evaluate((list) => (list.scrollTop = list.scrollHeight));
        await page.waitForFunction(() => [...document.querySelectorAll("#libraryMap .library-map-list img")].at(-1)?.dataset.path);
        assert.ok((await asked()) > first);
        assert.equal(await page.locator("#libraryMap .library-map-time").isHidden(), true, "no date navigation without a group or a date");

        await page.locator("#libraryMap .marker-cluster", { hasText: "10" }).click();
        await page.waitForFunction(() => !document.querySelector("#libraryMap .library-map-group").hidden);
        await page.click("#libraryMap .library-map-time > summary");
        await page.click("#libraryMap .library-map-time-years");
        const rows = () => page.$$eval("#libraryMap .library-map-row", (els) => els.map((e) => [...e.querySelectorAll(".library-map-row-name, .library-map-row-path")].map((s) => s.textContent).join(" · ")));
        assert.deepEqual(await rows(), ["2024 · 6 Photos", "2023 · 2 Photos", "Without date · 2 Photos"]);
        assert.equal(await page.locator("#libraryMap .library-map-preview").textContent(), "Choose a year to browse the days in this group.");
        await page.locator("#libraryMap .library-map-row", { hasText: "2024" }).click();
        assert.deepEqual(await rows(), ["Mar 9, 2024 · 2 Photos", "Mar 3, 2024 · 4 Photos"]);
        assert.equal(await page.locator("#libraryMap .library-map-time-year").isDisabled(), true, "the year's own button at its days");
        await page.locator("#libraryMap .library-map-row", { hasText: "Mar 3, 2024" }).click();
        assert.equal(await page.locator("#libraryMap .library-map-row").count(), 4);
        assert.equal(await page.locator("#libraryMap .library-map-time-day").textContent(), "Mar 3, 2024");
        await page.click("#libraryMap .library-map-time-all");
        assert.equal(await page.locator("#libraryMap .library-map-row").count(), 10);
        await page.click("#libraryMap .library-map-group-close");

        // A photo opened from the list stays selected; the preview shows it with its position.
        await page.locator("#libraryMap .library-map-row", { hasText: "alp000.jpg" }).click();
        await page.waitForFunction(() => window.KestrovaPage.lightbox.isOpen());
        await page.evaluate(() => window.KestrovaPage.lightbox.close());
        await page.waitForSelector("#libraryMap .library-map-preview-name");
        assert.equal(await page.locator("#libraryMap .library-map-preview-name").textContent(), "alp000.jpg");
        assert.equal(await page.locator("#libraryMap .library-map-preview-position").textContent(), "46.00000, 8.00000");

        // The provider choice: offline now; OpenStreetMap without consent asks in the map settings first.
        assert.deepEqual(await page.$$eval("#libraryMap .library-map-provider option", (els) => els.map((o) => [o.value, o.textContent])), [["offline", "Offline map"], ["osm-standard", "OpenStreetMap"]]);
        assert.equal(await page.inputValue("#libraryMap .library-map-provider"), "offline");
        await page.selectOption("#libraryMap .library-map-provider", "osm-standard");
        await page.waitForFunction(() => document.getElementById("settingsModal").classList.contains("active"));
        assert.deepEqual(calls.of("start_map_session"), []);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a library without mappable photos says so", async () => {
        const { page, errors } = await openPage(host);
        const data = { folderStructure: { name: "lib", path: "/", children: [] }, images: { "/": [record("polar.jpg", { latitude: 86, longitude: 10 })] }, exifPending: 0 };
        await page.evaluate((d) => window.KestrovaPage.gallery.show(d, { basePath: "/lib" }), data);
        await page.click('#viewModeToggle [data-mode="map"]');
        await page.waitForFunction(() => document.querySelector("#libraryMap .map-status")?.textContent === "This library has no photos with GPS coordinates that can be shown on the map.");
        assert.equal(await page.locator("#libraryMap .map-load").isDisabled(), true);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the world map says it is loading until its shapes are drawn; a failed load says so and a retry fetches again", async () => {
        const { page, errors } = await openPage(host);
        let release;
        const held = new Promise((r) => (release = r));
        const asked = [];
        await page.route("**/maps/world.json", async (route) => {
            asked.push(route.request().url());
            await held;
            await route.fulfill({ status: 500, contentType: "text/plain", body: "gone" });
        });
        await showLibrary(page, [record("a.jpg", { latitude: 48.1, longitude: 11.5 }), record("b.jpg", { latitude: 52.5, longitude: 13.4 })]);
        // The markers are there while the world is on its way, with the hint over them.
        const hint = page.locator("#libraryMap .map-world-loading");
        await hint.waitFor();
        assert.equal(await hint.textContent(), "Loading the world map…");
        assert.ok((await page.locator("#libraryMap .leaflet-marker-icon").count()) > 0);
        assert.equal(await page.locator("#libraryMap .map-status").textContent(), "Loading map…");
        // The hint is drawn in the page's look, not as bare text.
        const look = await hint.evaluate((e) => ({ position: getComputedStyle(e).position, background: getComputedStyle(e).backgroundColor }));
        assert.equal(look.position, "absolute");
        assert.notEqual(look.background, "rgba(0, 0, 0, 0)");

        release();
        await page.waitForFunction(() => document.querySelector("#libraryMap .map-status")?.textContent === "The bundled map could not be loaded.");
        assert.equal(await hint.count(), 0);
        assert.equal(await page.locator("#libraryMap .map-load").textContent(), "Retry map");
        assert.equal(await page.locator("#libraryMap .map-load").isDisabled(), false);

        const failed = asked.length;
        await page.unroute("**/maps/world.json");
        const fetched = page.waitForRequest((r) => r.url().endsWith("/maps/world.json"));
        await page.click("#libraryMap .map-load");
        await fetched;
        await page.waitForSelector("#libraryMap .offline-country-label");
        assert.equal(await hint.count(), 0);
        assert.equal(await page.locator("#libraryMap .map-status").textContent(), "");
        assert.ok(failed >= 1);
        assert.deepEqual(errors, []);
        await page.close();
    });
});

describe("place names and tour lines on the library map", () => {
    const host = suiteHost();

    test("a named group stores 2000 m at its centre; a stale token fails and the next save works; labels are text", async () => {
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        const files = Array.from({ length: 5 }, (_, i) => record(`m${i}.jpg`, { latitude: 48.137 + i * 0.0005, longitude: 11.576 }));
        const data = { folderStructure: { name: "lib", path: "/", children: [] }, images: { "/": files }, exifPending: 0 };
        await page.evaluate((d) => window.KestrovaPage.gallery.show(d, { basePath: "/lib" }), data);
        await page.click('#viewModeToggle [data-mode="map"]');
        await page.waitForSelector("#libraryMap .marker-cluster");
        assert.equal(await page.getAttribute("#libraryMap .library-map-labels", "aria-pressed"), "true", "labels on by default");
        assert.equal(await page.getAttribute("#libraryMap .library-map-tours", "aria-pressed"), "false", "tour lines off by default");
        await page.click("#libraryMap .marker-cluster");
        await page.waitForSelector("#libraryMap .library-map-place:not([hidden])");

        // Another window changes the names: the page's token is stale now.
        const names = await host.invoke(page, "get_map_names", { profileId: "default" });
        await host.invoke(page, "set_place_name", { profileId: "default", expectedToken: names.value.token, name: "Elsewhere", latitude: 10, longitude: 10, radiusMeters: 2000 });
        await page.fill("#libraryMap .library-map-place-input", HOSTILE);
        await page.click("#libraryMap .library-map-place button");
        await page.waitForFunction(() => document.querySelector("#libraryMap .library-map-place-status").textContent === "The name could not be saved. Please try again.");
        assert.equal(await page.inputValue("#libraryMap .library-map-place-input"), HOSTILE, "the typed name is kept");
        await page.waitForFunction(() => !document.querySelector("#libraryMap .library-map-place button").disabled);
        await page.click("#libraryMap .library-map-place button");
        await page.waitForFunction((name) => document.querySelector("#libraryMap .library-map-group-label").textContent.startsWith(`${name} · `), HOSTILE);
        const saved = calls.of("set_place_name").at(-1).args;
        assert.equal(saved.radiusMeters, 2000);
        assert.ok(Math.abs(saved.latitude - 48.138) < 1e-9 && saved.longitude === 11.576, JSON.stringify(saved));
        assert.equal(await page.locator("#libraryMap .map-place-label", { hasText: HOSTILE }).count(), 1);
        assert.equal(await page.locator("#libraryMap img[src='x']").count(), 0);

        // Tour lines on: stored, and no outing of a single short walk means no line.
        await page.click("#libraryMap .library-map-tours");
        assert.equal(await page.evaluate(() => localStorage.getItem("kestrova.map.tourLines")), "1");
        assert.equal(await page.evaluate(() => window.x), undefined);
        assert.deepEqual(errors, []);
        await page.close();
    });
});

describe("outings on the library map", () => {
    const host = suiteHost();

    test("an outing is listed with its title; a title stores a trip name; dismiss and restore drop and return its tour line", async () => {
        const { page, errors } = await openPage(host);
        const calls = recordCalls(page);
        // A walk of four photos, 10 minutes and 600 m apart, on 1 May 2024 (local time of the page).
        const start = await page.evaluate(() => new Date(2024, 4, 1, 10, 0).getTime() / 1000);
        const files = Array.from({ length: 4 }, (_, i) => record(i === 1 ? HOSTILE : `w${i}.jpg`, { latitude: 48.1 + i * 0.0054, longitude: 11.5, createdAt: start + i * 600 }));
        const data = { folderStructure: { name: "lib", path: "/", children: [] }, images: { "/": files }, exifPending: 0 };
        await page.evaluate((d) => window.KestrovaPage.gallery.show(d, { basePath: "/lib" }), data);
        await page.click('#viewModeToggle [data-mode="map"]');
        await page.waitForSelector("#libraryMap .leaflet-container");
        await page.click("#libraryMap .library-map-tours");
        await page.waitForSelector("#libraryMap path.map-tour-line", { state: "attached" });
        // The tour line names its outing and opens it on click.
        await page.locator("#libraryMap path.map-tour-line").dispatchEvent("mouseover", { clientX: 400, clientY: 300 });
        const tip = (await page.$$eval("#libraryMap .leaflet-tooltip", (els) => els.map((e) => e.textContent))).join(" | ");
        assert.equal(tip, "Outing suggestion · May 1, 2024 · 4 photo places in capture order, not the route travelled");
        await page.locator("#libraryMap path.map-tour-line").dispatchEvent("click", { clientX: 400, clientY: 300 });
        await page.waitForFunction(() => !document.querySelector("#libraryMap .library-map-group").hidden);
        assert.equal(await page.locator("#libraryMap .library-map-group-label").textContent(), "Outing suggestion · May 1, 2024");
        assert.equal(await page.locator("#libraryMap .library-map-row").count(), 4);
        await page.click("#libraryMap .library-map-group-close");

        await page.click("#libraryMap .library-map-trips");
        const title = () => page.locator("#libraryMap .library-map-trip .library-map-row-name").first().textContent();
        assert.equal(await title(), "Outing suggestion · May 1, 2024");
        assert.equal(await page.locator("#libraryMap .library-map-trip .library-map-row-path").first().textContent(), "4 / 4 Photos · 1 Day");

        await page.click("#libraryMap .library-map-trip-editor > summary");
        await page.fill("#libraryMap .library-map-trip-title", `  ${HOSTILE}  `);
        await page.click("#libraryMap .library-map-trip-form button");
        await page.waitForFunction(() => document.querySelector("#libraryMap .library-map-trip .library-map-row-name")?.textContent.startsWith("<img"));
        assert.equal(await title(), HOSTILE);
        for (let i = 0; i < 50 && !calls.of("set_trip_name").length; i++) await new Promise((r) => setTimeout(r, 50));
        const trip = calls.of("set_trip_name")[0].args;
        assert.equal(trip.name, HOSTILE);
        assert.equal(trip.startDay, "2024-05-01");
        assert.ok(trip.radiusMeters >= 500 && trip.radiusMeters <= 50000);

        await page.click("#libraryMap .library-map-trip-dismiss");
        await page.waitForFunction(() => !document.querySelector("#libraryMap path.map-tour-line"));
        assert.equal(await page.locator("#libraryMap .library-map-empty").textContent(), "No matching suggestions. All photos remain available in the photo list.");
        await page.click("#libraryMap .library-map-dismissed");
        await page.click("#libraryMap .library-map-trip-dismiss");
        await page.waitForSelector("#libraryMap path.map-tour-line", { state: "attached" });

        // Opening the outing shows its photos as a group under its title.
        await page.click("#libraryMap .library-map-dismissed");
        await page.click("#libraryMap .library-map-trip .library-map-row");
        assert.equal(await page.locator("#libraryMap .library-map-group-label").textContent(), HOSTILE);
        assert.equal(await page.locator("#libraryMap .library-map-row").count(), 4);
        assert.equal(await page.locator("#libraryMap img[src='x']").count(), 0);
        assert.equal(await page.evaluate(() => window.x), undefined);
        assert.deepEqual(errors, []);
        await page.close();
    });
});

describe("the library map over a scanned folder", () => {
    const host = suiteHost();

    test("photos tagged with GPS by exiftool are scanned, indexed and shown; names stay text; nothing leaves the host", async () => {
        const pictures = await pictureFolder([`${HOSTILE}.jpg`, "isar.jpg", "indoor.jpg"]);
        try {
            const gps = (file, lat, lon) => ["-q", "-overwrite_original", `-GPSLatitude=${lat}`, "-GPSLatitudeRef=N", `-GPSLongitude=${lon}`, "-GPSLongitudeRef=E", path.join(pictures.dir, file)];
            execFileSync("exiftool", gps(`${HOSTILE}.jpg`, 48.137154, 11.576124));
            execFileSync("exiftool", gps("isar.jpg", 48.1315, 11.5836));
            const { page, errors } = await openFolder(host, pictures.dir);
            const outside = [];
            page.on("request", (r) => {
                if (!r.url().startsWith(host.base) && !r.url().startsWith("data:")) outside.push(r.url());
            });
            // The EXIF index runs in the background after the scan; its rescan brings the positions.
            await page.waitForFunction(() => Object.values(window.KestrovaPage.state.galleryData?.images ?? {}).flat().filter((f) => typeof f.latitude === "number").length === 2, null, { timeout: 30000 });
            await page.click('#viewModeToggle [data-mode="map"]');
            await page.waitForSelector("#libraryMap .leaflet-container");
            await page.waitForSelector("#libraryMap .marker-cluster, #libraryMap .leaflet-marker-icon");
            assert.equal(await page.locator("#libraryMap .map-position").textContent(), "Photos with GPS: 2 / 3 · Without GPS: 1");
            const rows = await page.$$eval("#libraryMap .library-map-row-name", (els) => els.map((e) => e.textContent).sort());
            assert.deepEqual(rows, [`${HOSTILE}.jpg`, "isar.jpg"]);
            await page.locator("#libraryMap .library-map-row", { hasText: "isar.jpg" }).click();
            await page.waitForFunction(() => window.KestrovaPage.lightbox.isOpen());
            await page.evaluate(() => window.KestrovaPage.lightbox.close());
            await page.waitForSelector("#libraryMap .library-map-preview-position");
            assert.equal(await page.locator("#libraryMap .library-map-preview-position").textContent(), "48.13150, 11.58360");
            assert.equal(await page.locator("#libraryMap img[src='x']").count(), 0);
            assert.equal(await page.evaluate(() => window.x), undefined);
            assert.deepEqual(outside, []);
            assert.deepEqual(errors, []);
            await page.close();
        } finally {
            await pictures.remove();
        }
    });
});
