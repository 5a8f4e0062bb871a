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
    // Neighbours of one kind and extension share a decision; a change of either is decided anew.
    const runs = [files[0], files[0], { path: "/c.jpg", fileKind: "image", fileExtension: "jpg" }, files[2], { path: "/c.pdf", fileKind: "image", fileExtension: "pdf" }, files[0]];
    assert.deepEqual([0, 0.5, 0.99].map((r) => backgroundCandidate(runs, () => r).path), ["/c.jpg", "/c.pdf", "/c.pdf"]);
    assert.equal(cssUrl("__file/%2Fa.jpg"), 'url("__file/%2Fa.jpg")');
    assert.equal(cssUrl('x") , url(evil'), 'url("x\\22 ) , url(evil")');
    assert.equal(cssUrl("a\\b\nc"), 'url("a\\5c b\\a c")');
});

test("tile marks: depth ring, kind class, stars and review state", async () => {
    const { groupRing, kindClass, ratingBadge, reviewBadge, tileDepth } = await import("../../../web/js/gallery-tile.js");
    assert.deepEqual(["/a.jpg", "a.jpg", "/x/y/a.jpg", "", "/1/2/3/4/5/6/7/8/9/10/a.jpg"].map(tileDepth), [0, 0, 2, 0, 10]);
    assert.deepEqual([0, 1, 8, 10].map(groupRing), ["hsla(30, 32%, 92%, 0.35)", "hsla(30, 32%, 87%, 0.35)", "hsla(30, 32%, 58%, 0.35)", "hsla(30, 32%, 58%, 0.35)"]);
    const kinds = [
        [{ fileKind: "image", fileExtension: "jpg" }, null],
        [{ fileKind: "image", fileExtension: "cr2" }, "raw-item"],
        [{ fileKind: "video", fileExtension: "mp4" }, "video-item"],
        [{ fileKind: "document", fileExtension: "html" }, "html-item"],
        [{ fileKind: "archive", fileExtension: "zip" }, "archive-item"],
        [{ fileKind: "model3d", fileExtension: "stl" }, "model-3d-item"],
    ];
    for (const [file, want] of kinds) assert.equal(kindClass(file), want, JSON.stringify(file));
    assert.equal(ratingBadge(0), null);
    assert.deepEqual(ratingBadge(1), { text: "★☆☆☆☆", label: "1 Stern" });
    assert.deepEqual(ratingBadge("9"), { text: "★★★★★", label: "5 Sterne" });
    const en = (_de, e) => e;
    assert.equal(reviewBadge({}, en), null);
    assert.equal(reviewBadge({ analysisDraft: {}, marketing: { status: "approved" } }, en).status, "draft");
    assert.deepEqual(reviewBadge({ marketing: { status: "needs-work" } }, en), { status: "needs-work", text: "↻ Revise copy", title: "Review and approve web copy" });
    // A damaged status must not become a class name with spaces in it.
    assert.equal(reviewBadge({ marketing: { status: "x y" } }, en).status, "unreviewed");
});
