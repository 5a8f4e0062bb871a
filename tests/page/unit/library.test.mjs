import assert from "node:assert/strict";
import { test } from "node:test";
import {
    confirmedFolder,
    foldersEn,
    lastSegment,
    libraryStateFrom,
    missingCount,
    ownerFromError,
    parentMismatch,
    startFolder,
    usableSuggestions,
} from "../../../web/js/library.js";

const folder = (path, exists = true, authorized = true) => ({ path, name: lastSegment(path), exists, authorized });

test("a new window opens its bootstrap folder, falling back only when allowed", () => {
    const state = libraryStateFrom({
        folders: [folder("/gone", false), folder("/locked", true, false), folder("/a"), folder("/b")],
        lastActive: "/b",
    });
    const cases = [
        [{ initialFolder: "/a", autoOpenLastActive: false }, "/a"],
        [{ initialFolder: "/gone", autoOpenLastActive: true }, "/b"],
        [{ initialFolder: "/locked", autoOpenLastActive: true }, "/b"],
        [{ initialFolder: "/gone", autoOpenLastActive: false }, null],
        [{ initialFolder: "/locked", autoOpenLastActive: false }, null],
        [{ initialFolder: null, autoOpenLastActive: true }, "/b"],
        [{ initialFolder: "/elsewhere", autoOpenLastActive: true }, "/b"],
    ];
    for (const [bootstrap, want] of cases) assert.equal(startFolder(state, bootstrap), want, JSON.stringify(bootstrap));
    const noLast = libraryStateFrom({ folders: [folder("/gone", false), folder("/a")], lastActive: "/gone" });
    assert.equal(startFolder(noLast, { initialFolder: null, autoOpenLastActive: true }), "/a");
});

test("after an add only an authorized lastActive is opened", () => {
    const cases = [
        [{ folders: [folder("/a")], lastActive: "/a" }, "/a"],
        [{ folders: [folder("/a", true, false)], lastActive: "/a" }, null],
        [{ folders: [folder("/a")], lastActive: "/other" }, null],
        [{ folders: [folder("/a")], lastActive: null }, null],
    ];
    for (const [answer, want] of cases) assert.equal(confirmedFolder(libraryStateFrom(answer)), want);
});

test("paths, counts and native refusals are read as the panel needs them", () => {
    assert.equal(lastSegment("/home/anna/Bilder/"), "Bilder");
    assert.equal(lastSegment("/"), "/");
    assert.equal(foldersEn(1), "1 folder");
    assert.equal(foldersEn(3), "3 folders");
    assert.equal(missingCount(libraryStateFrom({ folders: [folder("/a", false), folder("/b", false, false), folder("/c")] })), 1);
    assert.equal(ownerFromError("Der Ordner gehört bereits zum Profil „Familie“."), "Familie");
    assert.equal(ownerFromError("Zugriff verweigert"), null);
    assert.ok(parentMismatch("Der Ordner enthält keinen noch gesperrten Bibliotheksordner."));
    assert.ok(!parentMismatch("Datei nicht lesbar"));
});

test("only shared parents covering several waiting folders are suggested", () => {
    const state = libraryStateFrom({
        folders: [folder("/p/a", true, false), folder("/p/b", true, false), folder("/q/c")],
        accessSuggestions: [
            { path: "/p", folders: ["/p/a", "/p/b"] },
            { path: "/p/a", folders: ["/p/a"] },
            { path: "/", folders: ["/p/a", "/q/c"] },
        ],
    });
    assert.deepEqual(usableSuggestions(state).map((s) => s.path), ["/p"]);
});
