// Scroll measurements of the gallery, reported to the native side as one timing record each.

export const SCROLL_END_MS = 300;
export const LONG_FRAME_MS = 50;
export const REPORT_DEADLINE_MS = 10_000;

// The value at index min(n − 1, floor(q × n)) of the sorted values; 0 for none.
export function percentile(values, q) {
    if (values.length === 0) return 0;
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// The record of a finished measurement, or null when no frame was recorded.
export function scrollRecord(m) {
    if (m.frames.length === 0) return null;
    const round = (v) => Math.round(v * 10) / 10;
    return {
        durationMs: round(m.end - m.start),
        frames: m.frames.length,
        frameP50Ms: round(percentile(m.frames, 0.5)),
        frameP95Ms: round(percentile(m.frames, 0.95)),
        frameMaxMs: round(Math.max(...m.frames)),
        longFrames: m.frames.filter((v) => v > LONG_FRAME_MS).length,
        tiles: m.tiles.length,
        tileP50Ms: round(percentile(m.tiles, 0.5)),
        tileP95Ms: round(percentile(m.tiles, 0.95)),
        tileMaxMs: m.tiles.length ? round(Math.max(...m.tiles)) : 0,
        tilesUnsettled: m.pending,
        viewportSettleMs: m.settle == null ? -1 : round(m.settle),
    };
}

// deps: now(), frame(fn), every(fn, ms) -> stop, settled() -> boolean, send(record).
export function createScrollTiming(deps) {
    let open = null;
    function onScroll() {
        const t = deps.now();
        if (open && open.end == null) {
            open.last = t;
            return;
        }
        const m = { start: t, last: t, end: null, frames: [], tiles: [], pending: 0, settle: null, prev: t };
        open = m;
        const tick = () => {
            if (open !== m) return;
            const now = deps.now();
            m.frames.push(now - m.prev);
            m.prev = now;
            if (now - m.last > SCROLL_END_MS) {
                m.end = m.last;
                watchSettle(m);
                return;
            }
            deps.frame(tick);
        };
        deps.frame(tick);
    }
    function watchSettle(m) {
        const stop = deps.every(() => {
            const now = deps.now();
            if (m.settle == null && deps.settled()) m.settle = now - m.end;
            if ((m.settle != null && m.pending === 0) || now - m.end > REPORT_DEADLINE_MS) {
                stop();
                if (open === m) open = null;
                const record = scrollRecord(m);
                if (record) Promise.resolve(deps.send(record)).catch(() => {});
            }
        }, 50);
    }
    // A tile timer of the open measurement; call the answer with true on a successful load.
    function tileTimer() {
        const m = open;
        if (!m) return () => {};
        const started = deps.now();
        m.pending += 1;
        let done = false;
        return (loaded) => {
            if (done) return;
            done = true;
            m.pending -= 1;
            if (loaded) m.tiles.push(deps.now() - started);
        };
    }
    return { onScroll, tileTimer, isOpen: () => open !== null };
}

// Timing of each image the lightbox puts on screen. deps: now(), frame(fn), send(record). Only the newest
// image is reported: a user stepping quickly through the lightbox reports where they stopped.
export function createLightboxTiming(deps) {
    let newest = 0;
    return function imageShown(img, opened) {
        const number = ++newest;
        const started = deps.now();
        const round = (v) => Math.round(v * 10) / 10;
        const loaded = () => {
            if (number !== newest) return;
            const loadMs = deps.now() - started;
            Promise.resolve()
                .then(() => img.decode?.())
                .catch(() => {})
                .then(() =>
                    deps.frame(() => {
                        if (number !== newest) return;
                        const record = {
                            opened: Boolean(opened),
                            loadMs: round(loadMs),
                            shownMs: round(deps.now() - started),
                            megapixels: ((img.naturalWidth || 0) * (img.naturalHeight || 0)) / 1_000_000,
                        };
                        Promise.resolve()
                            .then(() => deps.send(record))
                            .catch(() => {});
                    }),
                );
        };
        if (img.complete && img.naturalWidth > 0) loaded();
        else img.addEventListener("load", loaded, { once: true });
    };
}
