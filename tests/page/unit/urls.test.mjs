import assert from "node:assert/strict";
import { test } from "node:test";
import { localFileUrl } from "../../../web/js/urls.js";

test("local file URLs: only a leading slash is absolute, the whole path is one encoded component", () => {
    const mtimes = new Map([
        ["12:30 Sunset.jpg", 1_700_000_000_123],
        ["sub/ä b.png", 5],
    ]);
    const options = { libraryFolder: "/home/ana/Bilder", modifiedTimes: mtimes };
    const cases = [
        ["", ""],
        ["12:30 Sunset.jpg", "__file/%2Fhome%2Fana%2FBilder%2F12%3A30%20Sunset.jpg?mtime=1700000000123"],
        ["sub/ä b.png", "__file/%2Fhome%2Fana%2FBilder%2Fsub%2F%C3%A4%20b.png?mtime=5"],
        ["/home/ana/Bilder/sub/ä b.png", "__file/%2Fhome%2Fana%2FBilder%2Fsub%2F%C3%A4%20b.png?mtime=5"],
        ["/home/ana/.cache/kestrova/profiles/default/thumbnails/x.jpg", "__file/%2Fhome%2Fana%2F.cache%2Fkestrova%2Fprofiles%2Fdefault%2Fthumbnails%2Fx.jpg"],
        ["/home/ana/Bilder2/a.jpg", "__file/%2Fhome%2Fana%2FBilder2%2Fa.jpg"],
        ["no-time.jpg", "__file/%2Fhome%2Fana%2FBilder%2Fno-time.jpg"],
        ["a?b#c%d.jpg", "__file/%2Fhome%2Fana%2FBilder%2Fa%3Fb%23c%25d.jpg"],
    ];
    for (const [path, want] of cases) assert.equal(localFileUrl(path, options), want, path);
});

test("a library folder ending in a slash is joined without a second one; no folder means no URL for a relative path", () => {
    assert.equal(localFileUrl("a.jpg", { libraryFolder: "/" }), "__file/%2Fa.jpg");
    assert.equal(localFileUrl("a.jpg", { libraryFolder: "/data/" }), "__file/%2Fdata%2Fa.jpg");
    assert.equal(localFileUrl("a.jpg", {}), "");
    assert.equal(localFileUrl("/x/a.jpg"), "__file/%2Fx%2Fa.jpg");
    assert.equal(localFileUrl(null), "");
});

test("the shell's own file URL conversion is used when present, the time query appended to it", () => {
    const toUrl = (abs) => `kestrova://localhost/__file/${encodeURIComponent(abs)}`;
    const options = { libraryFolder: "/lib", modifiedTimes: new Map([["a.jpg", 7]]), toUrl };
    assert.equal(localFileUrl("a.jpg", options), "kestrova://localhost/__file/%2Flib%2Fa.jpg?mtime=7");
    assert.equal(localFileUrl("a.jpg", { ...options, toUrl: (abs) => `x?p=${abs}` }), "x?p=/lib/a.jpg&mtime=7");
});
