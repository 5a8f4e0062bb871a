// Figures of the offline world map in Chromium (never asserted): node bench/page/offline-map-bench.mjs [--full]
// with KESTROVA_BUILD_DIR set. On a 1500 × 900 map: the label update at zooms 1–8 over pans across the world
// (each call, and each step with the layout it causes), and the first draw against a plain canvas loop
// filling and stroking the same shapes, projected beforehand (the map projects each shape once per page, the
// first time it is painted: that first paint is shown apart). --full pans over more places and repeats.
import { startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";

const full = process.argv.includes("--full");
const host = await startHost();
try {
    const { page } = await openPage(host);
    await page.setViewportSize({ width: 1600, height: 1000 });
    const figures = await page.evaluate(
        async ({ rounds, places }) => {
            const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
            const box = () => {
                const div = document.createElement("div");
                div.style.cssText = "position:fixed;left:0;top:0;width:1500px;height:900px;z-index:99999";
                document.body.append(div);
                return div;
            };
            // The canvas renderer paints in an animation frame after the layers are added: its time counts too.
            let painted = 0;
            const redraw = L.Canvas.prototype._redraw;
            L.Canvas.prototype._redraw = function (...args) {
                const t = performance.now();
                try {
                    return redraw.apply(this, args);
                } finally {
                    painted += performance.now() - t;
                }
            };
            const world = await (await fetch("maps/world.json")).json();
            // Shapes are projected once per page, each the first time it is painted; the later draws only
            // scale them. The page's first paint of this view, nothing projected yet, is shown apart.
            const { projectWorld, paintWorld, worldPixel } = await import(new URL("js/offline-map.js", document.baseURI).href);
            let projection = NaN;
            if (projectWorld) {
                const copy = structuredClone(world);
                const ctx = Object.assign(document.createElement("canvas"), { width: 2250, height: 1350 }).getContext("2d");
                ctx.translate(375, 225);
                const [x, y] = worldPixel(10, 48);
                const t0 = performance.now();
                paintWorld(ctx, projectWorld(copy), { scale: 32, origin: { x: x * 32 - 750, y: y * 32 - 450 }, view: { minX: -375, minY: -225, maxX: 1875, maxY: 1125 } });
                projection = performance.now() - t0;
            }

            // Warm-up: loads the shared data and compiles the code paths once.
            const warm = box();
            const warmMap = L.map(warm, { zoomControl: false, attributionControl: false }).setView([48, 10], 5);
            await KestrovaOfflineMap.draw(warmMap, () => "de");
            await frame();
            warmMap.remove();
            warm.remove();

            const draws = [];
            const plains = [];
            for (let r = 0; r < 3; r += 1) {
                const div = box();
                const map = L.map(div, { zoomControl: false, attributionControl: false }).setView([48, 10], 5);
                painted = 0;
                const t = performance.now();
                await KestrovaOfflineMap.draw(map, () => "de");
                const built = performance.now() - t;
                await frame();
                draws.push(built + painted);

                // The same shapes projected as the map projects them, then one plain loop over a canvas of
                // the renderer's size (the map plus its padding).
                const size = map.getSize();
                const canvas = document.createElement("canvas");
                canvas.width = Math.round(size.x * 1.5);
                canvas.height = Math.round(size.y * 1.5);
                div.append(canvas);
                const ctx = canvas.getContext("2d");
                const offset = map.latLngToLayerPoint(map.getCenter()).subtract([size.x * 0.75, size.y * 0.75]);
                const project = (ring) => ring.map(([lon, lat]) => map.latLngToLayerPoint([lat, lon]).subtract(offset));
                const rings = (geometry) => {
                    if (geometry.type === "Polygon") return geometry.coordinates;
                    if (geometry.type === "MultiPolygon" || geometry.type === "MultiLineString") return geometry.type === "MultiPolygon" ? geometry.coordinates.flat() : geometry.coordinates;
                    return [geometry.coordinates];
                };
                const shapes = (features) => features.map((f) => rings(f.geometry).map(project));
                const countries = shapes(world.countries);
                const lakes = shapes(world.lakes);
                const rivers = shapes(world.rivers);
                const trace = (feature, close) => {
                    ctx.beginPath();
                    for (const ring of feature) {
                        ring.forEach((p, i) => (i ? ctx.lineTo(p.x, p.y) : ctx.moveTo(p.x, p.y)));
                        if (close) ctx.closePath();
                    }
                };
                const t2 = performance.now();
                ctx.lineWidth = 0.7;
                for (const f of countries) {
                    trace(f, true);
                    ctx.fillStyle = "#e8e7d5";
                    ctx.fill("evenodd");
                    ctx.strokeStyle = "#a9b5a2";
                    ctx.stroke();
                }
                for (const f of lakes) {
                    trace(f, true);
                    ctx.fillStyle = "#badbe5";
                    ctx.fill("evenodd");
                }
                for (const f of rivers) {
                    trace(f, false);
                    ctx.strokeStyle = "#8bbbcf";
                    ctx.stroke();
                }
                plains.push(performance.now() - t2);
                map.remove();
                div.remove();
            }

            // Label updates as the map's own events call them, at zooms 1 to 8 over pans across the world.
            const div = box();
            const map = L.map(div, { zoomControl: false, attributionControl: false }).setView([48, 10], 1);
            await KestrovaOfflineMap.draw(map, () => "de");
            const update = map.offlineTranslate;
            const calls = [];
            map.off("moveend zoomend resize", update);
            map.on("moveend zoomend resize", () => {
                const t = performance.now();
                update();
                calls.push(performance.now() - t);
            });
            const steps = [];
            let labels = 0;
            for (let r = 0; r < rounds; r += 1) {
                for (let zoom = 1; zoom <= 8; zoom += 1) {
                    for (let i = 0; i < places; i += 1) {
                        const lat = -45 + ((i * 37 + r * 11) % 110);
                        const lon = -170 + ((i * 83 + r * 29) % 340);
                        const t = performance.now();
                        map.setView([lat, lon], zoom, { animate: false });
                        void div.getBoundingClientRect().width + document.body.offsetHeight; // the layout it causes
                        steps.push(performance.now() - t);
                        labels = Math.max(labels, div.querySelectorAll(".offline-country-label, .offline-city-label").length);
                    }
                }
            }
            await frame();
            map.remove();
            div.remove();
            L.Canvas.prototype._redraw = redraw;
            const p95 = (list) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(list.length * 0.95))];
            return { calls: calls.length, callP95: p95(calls), callMax: Math.max(...calls), steps: steps.length, stepP95: p95(steps), labels, draw: Math.min(...draws), plain: Math.min(...plains), projection };
        },
        { rounds: full ? 5 : 2, places: full ? 24 : 12 },
    );
    const f = figures;
    console.log(`updateLabels: ${f.calls} calls, p95 ${f.callP95.toFixed(1)} ms, longest ${f.callMax.toFixed(1)} ms (frame 16.7 ms); ${f.steps} map steps with layout, p95 ${f.stepP95.toFixed(1)} ms; at most ${f.labels} labels`);
    console.log(`first draw: ${f.draw.toFixed(1)} ms vs plain canvas loop ${f.plain.toFixed(1)} ms (${(f.draw / f.plain).toFixed(2)}x, goal 3x); the page's first paint, projection included, ${f.projection.toFixed(1)} ms`);
} finally {
    await host.close();
    // The harness keeps its shared browser for a test runner's end, which a plain script never reaches.
    process.exit(0);
}
