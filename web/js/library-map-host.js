// The gallery's map mode: a library map view beside the grid, fed with the scan's images, hidden when the
// gallery shows another mode, reset when the profile or library changes.
import { collect, recordFields, sameRecords } from "./library-map.js";
import { LibraryMapView, libraryIdentity } from "./library-map-view.js";
import { mapViewOptions } from "./photo-map.js";
import { preloadWorld } from "./offline-map.js";

// deps: doc, tr, language(), maps, openMapSettings(), state, lightbox() -> api, readProfileSetting, writeProfileSetting,
// thumbnail(img, image), switchProvider(id), ai: {invokeCommand, model(), busy(), supported(), analyzePhotos(paths), reviewPhotos(paths), settings()}
export function createLibraryMap(deps) {
    let view = null;
    let host = null;

    function ensureView() {
        if (view) return view;
        const grid = deps.doc.getElementById("galleryGrid");
        if (!grid || !globalThis.L?.markerClusterGroup) return null;
        host = deps.doc.createElement("section");
        host.id = "libraryMap";
        host.className = "map-view library-map";
        host.hidden = true;
        grid.after(host);
        view = new LibraryMapView(host, {
            ...mapViewOptions(deps, "autoLibrary"),
            isVisible: () => !host.hidden && deps.doc.visibilityState === "visible",
            getSidebarWidth: () => Number(deps.readProfileSetting("mapSidebarWidth")) || 0,
            saveSidebarWidth: (width) => deps.writeProfileSetting("mapSidebarWidth", String(width)),
            profile: () => deps.state.currentProfileId || null,
            root: () => deps.state.currentLibraryFolder || null,
            storage: () => deps.doc.defaultView.localStorage,
            // Trip-summary commands go without the map token; the recap reads the AI state through these.
            invokeCommand: deps.ai?.invokeCommand,
            tripModel: () => deps.ai?.model() ?? "",
            analysisBusy: () => deps.ai?.busy() === true,
            aiSupported: () => deps.ai?.supported?.() !== false,
            analyzePhotos: (paths) => deps.ai?.analyzePhotos(paths),
            reviewPhotos: (paths) => deps.ai?.reviewPhotos(paths),
            aiSettings: () => deps.ai?.settings(),
            listThumbnail: (img, image) => deps.thumbnail?.(img, image),
            providerOptions: () => [
                { value: "offline", label: deps.tr("Offlinekarte", "Offline map") },
                { value: "osm-standard", label: "OpenStreetMap" },
            ],
            switchProvider: (provider) => deps.switchProvider?.(provider),
            openPhoto: (path, paths) => {
                const byPath = new Map(view.items.map((i) => [i.image.path, i.image]));
                const files = paths.map((p) => byPath.get(p)).filter(Boolean);
                view.pauseForPhoto();
                const opened = deps.lightbox().open({ basePath: deps.state.currentLibraryFolder, files, index: Math.max(0, paths.indexOf(path)), onClose: () => view.resumeAfterPhoto() });
                if (!opened) view.resumeAfterPhoto();
            },
        });
        return view;
    }

    // The offline world (2.7 MB to fetch and parse) is loaded once the page is idle with a library shown, or
    // when the pointer or the focus reaches the mode switch, so that the map's first opening finds it ready.
    let preloaded = false;
    const win = deps.doc.defaultView;
    // A page busy drawing a large gallery may stay busy for seconds: the load waits for idle time at most 2 s.
    const whenIdle = (run) => (win?.requestIdleCallback ? win.requestIdleCallback(run, { timeout: 2000 }) : setTimeout(run, 200));
    // An online map shown by itself never draws the world: it is loaded for the offline map only.
    const online = () => {
        const settings = deps.maps?.settings?.();
        return settings?.onlineAllowed === true && settings.autoLibrary === true;
    };
    const preload = () => {
        if (preloaded || online()) return;
        preloaded = true;
        preloadWorld(undefined, whenIdle);
    };
    let queued = false;
    // Asked each time the gallery draws (hide below), so no timer waits for the first library.
    const preloadWithLibrary = () => {
        if (preloaded || queued || !deps.state.galleryData) return;
        queued = true;
        whenIdle(() => {
            queued = false;
            preload();
        });
    };
    preloadWithLibrary();
    const modes = deps.doc.getElementById("viewModeToggle");
    modes?.addEventListener("pointerover", preload);
    modes?.addEventListener("focusin", preload);

    let shown = null;
    function library(profile, root, images) {
        if (shown?.profile === profile && shown.root === root && sameRecords(shown.records, images)) return shown;
        const data = collect(images);
        shown = { profile, root, records: recordFields(images), data, identity: libraryIdentity(profile, root, data.located) };
        return shown;
    }

    function show() {
        const v = ensureView();
        if (!v) return;
        const state = deps.state;
        deps.doc.getElementById("galleryGrid").hidden = true;
        host.hidden = false;
        const root = state.currentLibraryFolder;
        const { data, identity } = library(state.currentProfileId, root, state.galleryData?.images ?? {});
        v.setLibrary(identity, data, root.split("/").filter(Boolean).pop() ?? "");
        v.resume();
    }

    function hide() {
        preloadWithLibrary();
        if (!host || host.hidden) return;
        host.hidden = true;
        view.suspend();
    }

    return {
        hooks: {
            showLibraryMap: show,
            resetLibraryMap: hide,
            resetMaps: () => view?.reset(),
        },
        views: {
            suspend: () => view?.suspend(),
            resume: () => view?.resume(),
            reset: () => {
                if (!view || host.hidden) return view?.reset();
                view.reset();
                show();
            },
        },
        view: () => view,
    };
}
