// Prioritised, bounded thumbnail requests: visible tiles first, far tiles dropped, slow calls free their slot.

export const THUMBNAIL_SIZE = 512;
export const SLOT_TIMEOUT_MS = 1000;
export const SKIP_DISTANCE_PX = 500;
export const ADDRESS_LIFETIME_MS = 60_000;
export const PRELOADED_KEPT = 600;

// Never an address: callers compare against it.
export const SKIPPED = Object.freeze({ skipped: true });

export function slotCount(reported) {
    const n = Number.isFinite(reported) && reported > 0 ? Math.floor(reported) : 8;
    return Math.min(32, Math.max(8, n));
}

export const stripLeadingSlash = (path) => String(path).replace(/^\/+/, "");

// Distance of a tile box from the scroll area's box; Infinity when the tile can no longer be measured.
export function boxDistance(tile, area) {
    if (!tile || !area) return Infinity;
    if (tile.width === 0 && tile.height === 0) return Infinity;
    if (tile.bottom >= area.top && tile.top <= area.bottom) return 0;
    return tile.top > area.bottom ? tile.top - area.bottom : area.top - tile.bottom;
}

// deps: invoke(command, args), toUrl(absolute), libraryFolder(), revision(), inShell(), now(),
// setTimer(fn, ms), clearTimer(id), slots.
export function createThumbnailQueue(deps) {
    const slots = deps.slots ?? 8;
    const addresses = new Map();
    const pending = new Map();
    let queue = [];
    let running = 0;

    const priority = (request) =>
        request.always ? 0 : request.distances.reduce((min, fn) => Math.min(min, Number(fn()) || 0), Infinity);

    function pump() {
        while (running < slots && queue.length > 0) {
            let best = null;
            let bestPriority = Infinity;
            const keep = [];
            for (let i = queue.length - 1; i >= 0; i -= 1) {
                const request = queue[i];
                const p = priority(request);
                if (p > SKIP_DISTANCE_PX) {
                    request.state = "skipped";
                    request.resolve(SKIPPED);
                    continue;
                }
                keep.push(request);
                if (p < bestPriority) {
                    best = request;
                    bestPriority = p;
                }
            }
            // Gathered from the end; shifting each to the front made a long queue quadratic.
            queue = keep.reverse().filter((r) => r !== best);
            if (best) start(best);
        }
    }

    function start(request) {
        request.state = "running";
        running += 1;
        let held = true;
        const release = () => {
            if (!held) return;
            held = false;
            running -= 1;
            pump();
        };
        const timer = deps.setTimer(release, SLOT_TIMEOUT_MS);
        Promise.resolve()
            .then(() =>
                deps.invoke("get_thumbnail", {
                    basePath: request.folder,
                    imagePath: stripLeadingSlash(request.path),
                    maxSize: THUMBNAIL_SIZE,
                }),
            )
            .then(request.resolve, request.reject)
            .finally(() => {
                deps.clearTimer(timer);
                release();
            });
    }

    function request(path, distance) {
        const cached = addresses.get(path);
        if (cached && deps.now() - cached.at < ADDRESS_LIFETIME_MS) return Promise.resolve(cached.url);
        const folder = deps.libraryFolder();
        if (!deps.inShell() || !folder) return Promise.resolve(null);
        const revision = deps.revision();
        const existing = pending.get(path);
        if (existing && existing.folder === folder && existing.state !== "skipped") {
            if (distance) existing.distances.push(distance);
            else existing.always = true;
            return existing.promise;
        }
        const entry = { path, folder, always: !distance, distances: distance ? [distance] : [], state: "queued" };
        const answer = new Promise((resolve, reject) => {
            entry.resolve = resolve;
            entry.reject = reject;
        });
        entry.promise = answer
            .then((value) => {
                if (value === SKIPPED) return SKIPPED;
                const url = value ? deps.toUrl(String(value)) : null;
                if (url && deps.libraryFolder() === folder && deps.revision() === revision) {
                    addresses.set(path, { url, at: deps.now() });
                }
                return url;
            })
            .finally(() => {
                if (pending.get(path) === entry) pending.delete(path);
            });
        pending.set(path, entry);
        queue.push(entry);
        pump();
        return entry.promise;
    }

    return {
        request,
        cached: (path) => addresses.get(path)?.url ?? null,
        forget: (path) => {
            addresses.delete(path);
            pending.delete(path);
        },
        clear() {
            addresses.clear();
            pending.clear();
        },
        get running() {
            return running;
        },
        get queued() {
            return queue.length;
        },
    };
}

// Insertion-ordered table of warm images, capped. Emptying it raises its epoch, which stops running preloads.
export function createPreloadTable(limit = PRELOADED_KEPT) {
    const table = new Map();
    let epoch = 0;
    return {
        has: (url) => table.has(url),
        // The warm image of an address, out of the table, when ready(image) holds; null otherwise.
        take(url, ready = () => true) {
            const image = table.get(url);
            if (image === undefined || !ready(image)) return null;
            table.delete(url);
            return image;
        },
        add(url, image) {
            // Newest last, so the cap drops what was warmed longest ago.
            table.delete(url);
            table.set(url, image);
            while (table.size > limit) table.delete(table.keys().next().value);
        },
        clear: () => {
            table.clear();
            epoch += 1;
        },
        get size() {
            return table.size;
        },
        get epoch() {
            return epoch;
        },
    };
}

export const PRELOAD_BEFORE = 3;
export const PRELOAD_AFTER = 6;

// The rows warmed around the rendered ones (first..last), nearest first. While the view moves (moving: -1
// towards the top, 1 towards the bottom) only the side it moves towards: the rows it left hold pictures
// just shown, and warming them again makes pictures that die unshown. Still (0): the rows after, then before.
// Each preload is stopped by the next one after its first batch, which so warms what comes into view.
export function preloadRowOrder(first, last, rowCount, moving = 0, before = PRELOAD_BEFORE, after = PRELOAD_AFTER) {
    const ahead = [];
    const behind = [];
    if (moving >= 0) for (let i = last + 1; i <= last + after && i < rowCount; i += 1) ahead.push(i);
    if (moving <= 0) for (let i = first - 1; i >= first - before && i >= 0; i -= 1) behind.push(i);
    return [...ahead, ...behind];
}

// A picture asked for later than this many frames before its row leaves the view arrives after it left.
export const PASSING_FRAMES = 3;

// The frames until a box (top and height in the view, which is `view` high) has left the view while the
// view moves perFrame real pixels a frame (> 0 down the list, < 0 up it): moving down it leaves the box at
// its top, moving up at its bottom. Infinity while still.
export function framesInView({ top, height }, view, perFrame) {
    if (!perFrame) return Infinity;
    return Math.max(0, perFrame > 0 ? top + height : view - top) / Math.abs(perFrame);
}

export const PRELOAD_BATCH = 10;
export const PRELOAD_STEP_MS = 50;

// One idle slice; without idle callbacks (WebKitGTK) a 50 ms timer step that counts as timed out.
export function idleSlice(fn, scope = globalThis) {
    if (typeof scope.requestIdleCallback === "function") return scope.requestIdleCallback(fn);
    return setTimeout(() => fn({ didTimeout: true, timeRemaining: () => 0 }), PRELOAD_STEP_MS);
}

// Warms the thumbnails of a range of files in idle slices. deps: queue (request, cached), table
// (createPreloadTable), slice(fn(deadline)), makeImage(url), loading(image) (still on its way and in no tile),
// giveUp(image).
export function createPreloader(deps) {
    let generation = 0;
    // The files around the view of the latest preload; a warm image of any other file is never shown.
    let near = () => true;
    // Warm images made and not yet loaded, by address.
    const onTheWay = new Map();
    // A picture still on its way for a row the view left is given up: it would die unshown, and every
    // picture that dies costs the collector's pause.
    function giveUpLeft() {
        for (const [url, warm] of onTheWay) {
            if (!deps.loading?.(warm.image)) onTheWay.delete(url);
            else if (!near(warm.path)) {
                onTheWay.delete(url);
                deps.table.take(url, (image) => image === warm.image);
                deps.giveUp?.(warm.image);
            }
        }
    }
    // stillRendered(): false once the gallery was drawn anew, which ends this preload. around(path): whether
    // a file is still near the view (those of files and the rows between them); every file unless told.
    function run(files, stillRendered = () => true, around = null) {
        const mine = ++generation;
        const epoch = deps.table.epoch;
        const alive = () => mine === generation && epoch === deps.table.epoch && stillRendered();
        near = around ?? (() => true);
        giveUpLeft();
        const paths = files
            .map((f) => (typeof f === "string" ? f : f?.path))
            .filter((path) => {
                if (!path) return false;
                const url = deps.queue.cached(path);
                return !url || !deps.table.has(url);
            });
        const step = (deadline) => {
            if (!alive()) return;
            for (let taken = 0; taken < PRELOAD_BATCH && paths.length > 0; taken += 1) {
                if (!deadline?.didTimeout && !(deadline?.timeRemaining?.() > 0)) break;
                const path = paths.shift();
                // Behind every tile near the view, and dropped from the queue once this preload is over:
                // a scroll-bar drag starts a preload per frame, whose requests would otherwise pile up
                // ahead of the tiles the user stopped at.
                deps.queue.request(path, () => (alive() ? SKIP_DISTANCE_PX : Infinity)).then((url) => {
                    // A late answer for a file the view has left warms nothing.
                    if (!url || url === SKIPPED || deps.table.has(url) || epoch !== deps.table.epoch || !near(path)) return;
                    const image = deps.makeImage(url);
                    deps.table.add(url, image);
                    onTheWay.set(url, { image, path });
                }, () => {});
            }
            if (paths.length > 0) deps.slice(step);
        };
        if (paths.length > 0) deps.slice(step);
    }
    return { run };
}
