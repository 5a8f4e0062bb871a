import assert from "node:assert/strict";
import { test } from "node:test";
import { profileStorageKey, readProfileSetting, settingsTabFrom, viewPreferencesFrom, writeProfileSetting } from "../../../web/js/storage.js";

function memoryStorage(entries = {}) {
    const map = new Map(Object.entries(entries));
    return {
        getItem: (k) => (map.has(k) ? map.get(k) : null),
        setItem: (k, v) => map.set(k, String(v)),
        removeItem: (k) => map.delete(k),
        map,
    };
}

test("per-profile keys; bare keys from before profiles move into the default profile only", () => {
    assert.equal(profileStorageKey("gallerySort", "p-7"), "profile:p-7:gallerySort");

    const storage = memoryStorage({ gallerySort: "name" });
    assert.equal(readProfileSetting(storage, "work", "gallerySort"), null, "other profiles never see bare keys");
    assert.equal(storage.map.has("profile:work:gallerySort"), false);

    assert.equal(readProfileSetting(storage, "default", "gallerySort"), "name");
    assert.equal(storage.map.get("profile:default:gallerySort"), "name", "copied under the default profile's key");

    writeProfileSetting(storage, "default", "gallerySort", "rating");
    assert.equal(readProfileSetting(storage, "default", "gallerySort"), "rating", "the profile's own value wins");
    writeProfileSetting(storage, "work", "galleryThumbnailSize", 160);
    assert.equal(storage.map.get("profile:work:galleryThumbnailSize"), "160");
});

test("a throwing storage loses the value, not the page", () => {
    const broken = {
        getItem() {
            throw new Error("blocked");
        },
        setItem() {
            throw new Error("full");
        },
    };
    assert.equal(readProfileSetting(broken, "default", "x"), null);
    assert.doesNotThrow(() => writeProfileSetting(broken, "default", "x", "1"));
});

test("stored view preferences fall back to their defaults", () => {
    const known = new Set(["jpg", "png", "heic"]);
    const cases = [
        { stored: {}, want: { viewMode: "folders", granularity: "month", thumbnailSize: null, hidden: [] } },
        {
            stored: { galleryViewMode: "timeline", timelineGranularity: "week", galleryThumbnailSize: "200", galleryHiddenFormats: '["JPG","exe",3,"png"]' },
            want: { viewMode: "timeline", granularity: "week", thumbnailSize: 200, hidden: ["jpg", "png"] },
        },
        {
            stored: { galleryViewMode: "grid", timelineGranularity: "hour", galleryThumbnailSize: "0" },
            want: { viewMode: "folders", granularity: "month", thumbnailSize: null, hidden: [] },
        },
        { stored: { galleryViewMode: "map", galleryThumbnailSize: "big" }, want: { viewMode: "map", granularity: "month", thumbnailSize: null, hidden: [] } },
        { stored: { galleryThumbnailSize: "-5", galleryHiddenFormats: '{"jpg":true}' }, want: { viewMode: "folders", granularity: "month", thumbnailSize: null, hidden: [] } },
    ];
    for (const { stored, want } of cases) {
        const prefs = viewPreferencesFrom((name) => stored[name] ?? null, known);
        assert.deepEqual(
            { viewMode: prefs.viewMode, granularity: prefs.granularity, thumbnailSize: prefs.thumbnailSize, hidden: [...prefs.hiddenFormats] },
            want,
            JSON.stringify(stored),
        );
    }
});

test("a format filter that is not JSON is dropped with a warning", () => {
    const warnings = [];
    const prefs = viewPreferencesFrom((name) => (name === "galleryHiddenFormats" ? "[jpg" : null), new Set(["jpg"]), (...a) => warnings.push(a));
    assert.equal(prefs.hiddenFormats.size, 0);
    assert.equal(warnings.length, 1);
    assert.equal(warnings[0][0], "⚠️ Gespeicherter Formatfilter ist ungültig und wurde zurückgesetzt:");
});

test("the settings tab falls back to appearance", () => {
    assert.deepEqual(["maps", "storage", "bogus", null].map(settingsTabFrom), ["maps", "storage", "appearance", "appearance"]);
});
