import assert from "node:assert/strict";
import { test } from "node:test";
import {
    absoluteFolderPath,
    chainIndex,
    folderDisplayName,
    folderCount,
    folderCounts,
    folderFiles,
    folderIndent,
    nodeChain,
    survivingSelection,
    watcherDue,
} from "../../../web/js/folder-tree-logic.js";

test("indentation grows slower past level 4 and stops at 104 px", () => {
    const cases = [[0, 0], [1, 16], [4, 64], [5, 74], [8, 104], [9, 104], [30, 104]];
    for (const [level, px] of cases) assert.equal(folderIndent(level), px, `level ${level}`);
});

test("a folder's files include its subfolders but not look-alike siblings", () => {
    const f = (path) => ({ path });
    const images = { "/": [f("r.jpg")], "a": [f("a/1.jpg")], "a/b": [f("a/b/2.jpg")], "ab": [f("ab/3.jpg")] };
    const names = (list) => list.map((x) => x.path);
    assert.deepEqual(names(folderFiles(images, "/")), ["r.jpg", "a/1.jpg", "a/b/2.jpg", "ab/3.jpg"]);
    assert.deepEqual(names(folderFiles(images, "a")), ["a/1.jpg", "a/b/2.jpg"]);
    assert.deepEqual(names(folderFiles(images, "missing")), []);
});

test("every folder's count at once equals counting it alone, look-alike siblings and empty parents included", () => {
    const files = (n) => Array.from({ length: n }, () => ({}));
    const images = { "/": files(1), "a": files(2), "a/b": files(3), "a/b/c": files(4), "ab": files(5), "x/y/z": files(6), "a//d": files(7) };
    const counts = folderCounts(images);
    for (const path of ["/", "a", "a/b", "a/b/c", "ab", "x", "x/y", "x/y/z", "a/", "missing"])
        assert.equal(counts.get(path) ?? 0, folderCount(images, path), path);
    assert.deepEqual([counts.get("/"), counts.get("a"), counts.get("x")], [28, 16, 6]);
    assert.equal(folderCounts(undefined).get("/"), 0);
});

test("a folder of more files than an argument list holds is gathered whole", () => {
    const big = Array.from({ length: 300_000 }, (_, i) => ({ path: `big/${i}.jpg` }));
    const images = { "/": [{ path: "r.jpg" }], "big": big };
    for (const path of ["/", "big"]) {
        const got = folderFiles(images, path);
        assert.equal(got.length, path === "/" ? 300_001 : 300_000, path);
        assert.equal(got.at(-1), big.at(-1));
    }
});

test("absolute tree paths join with exactly one separator", () => {
    const cases = [
        ["/home/a/Bilder/", "/x/y", "/home/a/Bilder/x/y"],
        ["/home/a/Bilder\\", "x", "/home/a/Bilder/x"],
        ["/home/a/Bilder", "/", "/home/a/Bilder"],
    ];
    for (const [base, rel, want] of cases) assert.equal(absoluteFolderPath(base, rel), want);
});

test("display names and breadcrumb chains follow the tree", () => {
    const root = { name: "Bilder", path: "/", children: [{ name: "a", path: "a", children: [{ name: "b", path: "a/b", children: [] }] }] };
    assert.equal(folderDisplayName(root, "/"), "Bilder");
    assert.equal(folderDisplayName(null, "/"), null);
    assert.equal(folderDisplayName(root, "a/b/"), "b");
    assert.deepEqual(nodeChain(root, "a/b").map((n) => n.path), ["/", "a", "a/b"]);
    assert.deepEqual(nodeChain(root, "gone").map((n) => n.path), ["/"]);
});

test("a chain index finds the chains nodeChain finds, the first of a repeated path included", () => {
    const node = (path, ...children) => ({ name: path, path, children });
    // "a/b" twice: under "a" first in document order, then under "x".
    const root = node("/", node("a", node("a/b", node("a/b/c")), node("a/d")), node("x", node("a/b", node("deep"))), { name: "leaf", path: "leaf" });
    const of = chainIndex(root);
    for (const path of ["/", "a", "a/b", "a/b/c", "a/d", "x", "deep", "leaf", "gone"]) {
        const chain = of(path);
        assert.deepEqual(chain, nodeChain(root, path), path);
        chain.forEach((n, i) => i > 0 && assert.ok(chain[i - 1].children.includes(n), `${path}: parent of ${n.path}`));
    }
    assert.deepEqual(of("deep").map((n) => n.path), ["/", "x", "a/b", "deep"]);
    assert.deepEqual(chainIndex(null)("/"), []);
});

test("a background rescan keeps the selected files that still exist", () => {
    const images = { "/": [{ path: "keep.jpg" }], "x": [{ path: "x/also.jpg" }] };
    assert.deepEqual(survivingSelection(new Set(["keep.jpg", "deleted.jpg", "x/also.jpg"]), images), ["keep.jpg", "x/also.jpg"]);
});

test("the watcher reloads only after 900 ms of quiet and with new changes", () => {
    const cases = [
        [{ latest: 5, baseline: 0, lastChangeMs: 1000, now: 1899 }, false],
        [{ latest: 5, baseline: 0, lastChangeMs: 1000, now: 1900 }, true],
        [{ latest: 5, baseline: 5, lastChangeMs: 1000, now: 5000 }, false],
        [{ latest: 5, baseline: 0, lastChangeMs: 0, now: 5000 }, false],
    ];
    for (const [input, want] of cases) assert.equal(watcherDue(input), want, JSON.stringify(input));
});
