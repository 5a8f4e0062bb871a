import assert from "node:assert/strict";
import { test } from "node:test";
import { headerLayout } from "../../../web/js/gallery-header.js";
import { backgroundCandidate, cssUrl } from "../../../web/js/gallery-background.js";

test("header layout classes by width", () => {
    const cases = [
        [1900, []],
        [1780, []],
        [1779, ["is-stacked", "is-context-filled"]],
        [1080, ["is-stacked", "is-context-filled"]],
        [1079, ["is-stacked"]],
        [800, ["is-stacked"]],
        [799, ["is-stacked", "is-compact"]],
    ];
    for (const [width, want] of cases) {
        const on = Object.entries(headerLayout(width)).filter(([, v]) => v).map(([k]) => k);
        assert.deepEqual(on, want, String(width));
    }
});

test("the background picks a plain image and its address cannot leave the CSS string", () => {
    const files = [
        { path: "/doc.pdf", fileKind: "document", fileExtension: "pdf" },
        { path: "/a.jpg", fileKind: "image", fileExtension: "jpg" },
        { path: "/raw.cr2", fileKind: "image", fileExtension: "cr2" },
        { path: "/b.png", fileKind: "image", fileExtension: "png" },
    ];
    assert.equal(backgroundCandidate(files, () => 0).path, "/a.jpg");
    assert.equal(backgroundCandidate(files, () => 0.9999).path, "/b.png");
    assert.equal(backgroundCandidate(files.slice(0, 1), () => 0), null);
    assert.equal(backgroundCandidate([], () => 0), null);
    assert.equal(cssUrl("__file/%2Fa.jpg"), 'url("__file/%2Fa.jpg")');
    assert.equal(cssUrl('x") , url(evil'), 'url("x\\22 ) , url(evil")');
    assert.equal(cssUrl("a\\b\nc"), 'url("a\\5c b\\a c")');
});
