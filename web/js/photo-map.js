// The lightbox's capture-location map: one map View in the location slot, fed with the shown photo and
// refreshed when the map settings change. The view is rebuilt only when the photo (its identity) changes.
import "./map-names.js";
import "./map-trips.js";
import { View } from "./map-view.js";

// What every map view of the page takes from the map settings: commands with the access token, consent,
// the chosen provider, auto-load (`autoKey`: "autoPhoto" or "autoLibrary") and the settings dialog.
export function mapViewOptions(deps, autoKey) {
    return {
        invoke: (command, args) => deps.maps.invoke(command, args),
        tr: deps.tr,
        autoLoad: () => deps.maps.settings()[autoKey],
        onlineAllowed: () => deps.maps.settings().onlineAllowed,
        providerId: () => deps.maps.shownProvider(),
        requestOnline: () => deps.openMapSettings(),
        language: deps.language,
    };
}

// deps: doc, tr, language(), maps (the map settings client), openMapSettings(), isVisible(), profileId()
export function createPhotoMap(deps) {
    let view = null;
    let shown = null;

    function ensureView() {
        if (view) return view;
        const slot = deps.doc.getElementById("lightboxLocation");
        if (!slot || !globalThis.L) return null;
        const host = deps.doc.createElement("div");
        host.id = "lightboxLocationMap";
        host.className = "map-view";
        host.hidden = true;
        slot.append(host);
        view = new View(host, { ...mapViewOptions(deps, "autoPhoto"), isVisible: deps.isVisible });
        return view;
    }

    // entry: the lightbox's record, or null when the lightbox closed.
    function show(entry, point, formatted, basePath) {
        const v = ensureView();
        if (!v) return;
        if (!entry || !point) {
            shown = null;
            v.reset();
            return;
        }
        const identity = JSON.stringify([deps.profileId(), basePath, entry.path, entry.modifiedAt ?? null, point]);
        shown = { identity, point, formatted };
        v.setImage(identity, point, formatted);
    }

    return {
        show,
        views: {
            suspend: () => view?.suspend(),
            resume: () => view?.resume(),
            // New settings: start over with the shown photo, so consent and provider apply at once.
            reset: () => {
                if (!view) return;
                view.reset();
                if (shown) view.setImage(shown.identity, shown.point, shown.formatted);
            },
            captureViewport: () => (view?.map ? { center: view.map.getCenter(), zoom: view.map.getZoom() } : null),
            restoreViewport: () => {},
        },
        refreshTexts: () => view?.translate(),
        view: () => view,
    };
}
