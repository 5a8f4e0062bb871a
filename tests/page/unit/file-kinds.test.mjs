import assert from "node:assert/strict";
import { test } from "node:test";
import {
    ALL_EXTENSIONS,
    FORMAT_CATEGORIES,
    archiveLabel,
    defaultOpenLabel,
    isFileCardEntry,
    isKavraEditableEntry,
    isMissingDefaultAppError,
    isRawEntry,
    previewCardFor,
    primaryActionBadge,
    stripLeadingSlash,
    typeBadge,
} from "../../../web/js/file-kinds.js";

const en = (de, english) => english;
const de = (german) => german;
const cardText = (url) => decodeURIComponent(url.slice("data:image/svg+xml;charset=utf-8,".length));

test("the categories hold 149 distinct extensions", () => {
    const all = FORMAT_CATEGORIES.flatMap((c) => c.extensions);
    assert.equal(all.length, 149);
    assert.equal(ALL_EXTENSIONS.size, 149);
    assert.deepEqual(FORMAT_CATEGORIES.map((c) => c.id), ["photos", "raw", "documents", "videos", "creative", "archives", "fonts", "code", "model3d"]);
});

test("archive labels and type badges", () => {
    const cases = [
        [["backup.tar.gz", "gz"], "TAR.GZ"],
        [["dir/Backup.TAR.BZ2", undefined], "TAR.BZ2"],
        [["x.tar.xz", "xz"], "TAR.XZ"],
        [["a.zip", "zip"], "ZIP"],
        [["a.zip", undefined], "ZIP"],
        [["noext", undefined], "ARCHIVE"],
        [["a.verylongextension", undefined], "VERYLONGEX"],
    ];
    for (const [[name, ext], want] of cases) assert.equal(archiveLabel(name, ext), want, name);
    assert.equal(typeBadge({ fileKind: "archive", fileExtension: "gz", name: "b.tar.gz" }), "TAR.GZ");
    assert.equal(typeBadge({ fileKind: "document", fileExtension: "", name: "README" }), "DATEI");
});

test("preview cards by path, with escaped labels", () => {
    const cases = [
        ["Dockerfile", "DOCKERFILE", 512],
        ["sub/CMakeLists.txt", "CMAKELISTS.TXT".slice(0, 12), 512],
        ["a.tar.gz", "TAR.GZ", 512],
        ["a.zip", "ARCHIVE", 512],
        ["clip.webm", "WEBM", 288],
        ["shot.CR2", "CR2 · RAW", 512],
        ["plan.dwg", "DWG · CAD", 512],
        ["page.HTML", "HTML", 512],
        ["notes.txt", "TXT", 512],
    ];
    for (const [path, label, height] of cases) {
        const svg = cardText(previewCardFor(path));
        assert.ok(svg.includes(`>${label}<`), `${path}: ${svg.slice(0, 80)}`);
        assert.ok(svg.includes(`height="${height}"`), path);
    }
    assert.equal(previewCardFor("photo.jpg"), null);
    // A file name's markup never becomes SVG markup.
    assert.equal(previewCardFor("x.c<b"), null);
    assert.ok(!cardText(previewCardFor("<img>.tar.gz")).includes("<img>"));
});

test("kinds, labels and the companion", () => {
    const raw = { fileKind: "image", fileExtension: "nef" };
    assert.equal(isRawEntry(raw), true);
    assert.equal(isFileCardEntry(raw), true);
    assert.equal(isFileCardEntry({ fileKind: "image", fileExtension: "jpg" }), false);
    assert.equal(defaultOpenLabel(en, raw, "a.nef"), "a.nef — open RAW file with default app");
    assert.equal(defaultOpenLabel(de, { fileKind: "document", fileExtension: "html" }), "Im Standardbrowser öffnen");
    assert.equal(primaryActionBadge(en, { fileKind: "model3d", fileExtension: "obj" }), "Kestrova");
    assert.equal(primaryActionBadge(en, { fileKind: "model3d", fileExtension: "usdz" }), "Default app");
    const kavra = { fileKind: "model3d", fileExtension: "kavra" };
    assert.equal(isKavraEditableEntry(kavra, { available: false, supportedExtensions: ["kavra"] }), false);
    assert.equal(isKavraEditableEntry(kavra, { available: true, supportedExtensions: ["kavra"] }), true);
    assert.equal(stripLeadingSlash("/a/b"), "a/b");
    assert.equal(stripLeadingSlash("a"), "a");
});

test("missing default application errors are recognised", () => {
    const cases = [
        ["Für diese Datei ist kein Standardprogramm eingerichtet.", true],
        ["No default app for text/x-foo", true],
        ["Datei nicht gefunden", false],
    ];
    for (const [error, want] of cases) assert.equal(isMissingDefaultAppError(error), want, error);
});
