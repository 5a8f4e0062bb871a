import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { captureScreenPixels, openPage, suiteHost } from "./page-session.mjs";

// A binary STL of n x n quads in the plane z = 0 (a z-up model seen from above when y is chosen).
function binaryStl(n, height = 0) {
    const triangles = [];
    for (let y = 0; y < n; y++)
        for (let x = 0; x < n; x++) {
            triangles.push([[x, y, 0], [x + 1, y, height], [x + 1, y + 1, 0]]);
            triangles.push([[x, y, 0], [x + 1, y + 1, 0], [x, y + 1, height]]);
        }
    const out = Buffer.alloc(84 + 50 * triangles.length);
    out.writeUInt32LE(triangles.length, 80);
    triangles.forEach((t, i) => t.flat().forEach((v, k) => out.writeFloatLE(v, 84 + 50 * i + 12 + 4 * k)));
    return out;
}

// A glTF quad with an embedded red PNG as its base colour, everything in data URIs.
function redGltf() {
    const png = execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", "-f", "image2pipe", "-vcodec", "png", "-"]);
    const floats = (list) => Buffer.from(new Float32Array(list).buffer);
    const positions = floats([-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0]);
    const normals = floats([0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1]);
    const uvs = floats([0, 1, 1, 1, 1, 0, 0, 0]);
    const indices = Buffer.from(new Uint32Array([0, 1, 2, 0, 2, 3]).buffer);
    const bin = Buffer.concat([positions, normals, uvs, indices]);
    const view = (byteOffset, byteLength) => ({ buffer: 0, byteOffset, byteLength });
    return JSON.stringify({
        asset: { version: "2.0" },
        buffers: [{ byteLength: bin.length, uri: `data:application/octet-stream;base64,${bin.toString("base64")}` }],
        bufferViews: [view(0, 48), view(48, 48), view(96, 32), view(128, 24)],
        accessors: [
            { bufferView: 0, componentType: 5126, count: 4, type: "VEC3" },
            { bufferView: 1, componentType: 5126, count: 4, type: "VEC3" },
            { bufferView: 2, componentType: 5126, count: 4, type: "VEC2" },
            { bufferView: 3, componentType: 5125, count: 6, type: "SCALAR" },
        ],
        images: [{ uri: `data:image/png;base64,${png.toString("base64")}` }],
        textures: [{ source: 0 }],
        materials: [{ pbrMetallicRoughness: { baseColorTexture: { index: 0 } }, doubleSided: true }],
        meshes: [{ primitives: [{ attributes: { POSITION: 0, NORMAL: 1, TEXCOORD_0: 2 }, indices: 3, material: 0 }] }],
        nodes: [{ mesh: 0 }],
        scenes: [{ nodes: [0] }],
    });
}

const record = (name) => ({ name, path: name, fileKind: "model3d", fileExtension: name.split(".").pop().toLowerCase(), createdAt: 0, modifiedAt: 0, fileCreatedAt: 0 });

// The library folder opened through the scripted dialog and a gallery of the given records under it.
async function showModels(host, page, folder, names) {
    await host.queueDialog("folder", folder);
    const picked = await host.invoke(page, "open_folder_dialog", {});
    assert.equal((await host.invoke(page, "add_library_folder", { path: picked.value ?? folder })).ok, true);
    const data = { folderStructure: { name: "lib", path: "/", children: [] }, images: { "/": names.map(record) }, exifPending: 0 };
    await page.evaluate(([d, b]) => window.KestrovaPage.gallery.show(d, { basePath: b }), [data, picked.value ?? folder]);
    await page.waitForSelector(".gallery-item");
}

const viewerState = (page) =>
    page.evaluate(() => ({
        open: document.getElementById("fbxViewerModal").classList.contains("active"),
        title: document.getElementById("fbxViewerTitle").textContent,
        message: document.getElementById("fbxViewerMessage").hidden ? null : document.getElementById("fbxViewerMessageText").textContent,
        error: document.getElementById("fbxViewerMessage").classList.contains("is-error"),
        display: document.getElementById("fbxViewerDisplaySelect").value,
        displayText: document.getElementById("fbxViewerDisplaySelect").selectedOptions[0]?.textContent,
        displayDisabled: document.getElementById("fbxViewerDisplaySelect").disabled,
        lightingDisabled: document.getElementById("fbxViewerLightingSelect").disabled,
        upAxisText: document.getElementById("fbxViewerUpAxisSelect").selectedOptions[0]?.textContent,
        stats: document.getElementById("fbxViewerStats").textContent,
        views: ["Front", "Top", "Side"].map((id) => document.getElementById(`fbxViewer${id}Btn`).textContent),
    }));

async function openTile(page, name) {
    await page.click(`.gallery-item[data-path="${name}"]`);
    await page.waitForFunction(() => {
        const box = document.getElementById("fbxViewerMessage");
        return document.getElementById("fbxViewerModal").classList.contains("active") && (box.hidden || box.classList.contains("is-error"));
    });
}

// Pixels of the stage as the screen shows them: centre and the four corners, and the share of red pixels.
async function stagePixels(page) {
    await captureScreenPixels(page, "#fbxViewerStage");
    return page.evaluate(() => {
        const { width, height, data } = window.screenPixels;
        const at = (x, y) => {
            const i = (Math.floor(y) * width + Math.floor(x)) * 4;
            return Array.from(data.slice(i, i + 3));
        };
        let red = 0;
        for (let i = 0; i < data.length; i += 4) if (data[i] > 150 && data[i + 1] < 80 && data[i + 2] < 80) red++;
        return { centre: at(width / 2, height / 2), corners: [at(2, 2), at(width - 3, 2), at(2, height - 3), at(width - 3, height - 3)], redShare: red / (data.length / 4) };
    });
}

describe("the 3D viewer", () => {
    const host = suiteHost();
    let folder;
    before(async () => {
        folder = await mkdtemp(path.join(tmpdir(), "kestrova-viewer-"));
        await writeFile(path.join(folder, "part.stl"), binaryStl(4, 0.5));
        await writeFile(path.join(folder, "damaged.stl"), binaryStl(4).subarray(0, 300));
        await writeFile(path.join(folder, "<img src=x onerror=alert(1)>.stl"), binaryStl(2).subarray(0, 200));
        await writeFile(path.join(folder, "quad.obj"), "v -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\nf 1 2 3 4\n");
        await writeFile(path.join(folder, "plan.dxf"), "0\nSECTION\n2\nENTITIES\n0\nLINE\n10\n0\n20\n0\n11\n5\n21\n5\n0\nLINE\n10\n0\n20\n5\n11\n5\n21\n0\n0\nENDSEC\n0\nEOF\n");
        await writeFile(path.join(folder, "red.gltf"), redGltf());
        await writeFile(path.join(folder, "photo.jpg"), "not a picture");
    });
    after(async () => {
        if (folder) await rm(folder, { recursive: true, force: true });
    });

    test("a tile click draws the model over the stage, with the display mode of its kind", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await page.setViewportSize({ width: 1100, height: 800 });
        await showModels(host, page, folder, ["part.stl", "photo.jpg", "quad.obj", "plan.dxf", "red.gltf"]);
        const requests = [];
        page.on("request", (r) => r.url().includes("load_model_viewer_scene") && requests.push(JSON.parse(r.postData())));
        await openTile(page, "part.stl");
        let s = await viewerState(page);
        assert.equal(s.message, null, s.message);
        assert.equal(s.display, "white");
        assert.equal(s.upAxisText, "Ausrichtung: Automatisch (Z oben)");
        assert.match(s.stats, /STL/);
        assert.deepEqual(requests.map((r) => [r.primitiveBudget, r.coarse]), [[100000, true]], "a scene not sampled brings no second pass");
        const pixels = await stagePixels(page);
        const stage = pixels.corners[0];
        assert.notDeepEqual(pixels.centre, stage, "the model covers the centre");
        for (const corner of pixels.corners) assert.ok(corner.every((v, i) => Math.abs(v - stage[i]) < 12), `corners show the stage: ${pixels.corners}`);

        // y for a z-up model changes what is seen.
        await page.selectOption("#fbxViewerUpAxisSelect", "y");
        const turned = await stagePixels(page);
        assert.notDeepEqual(turned, pixels);

        // The gallery sorts by name: part.stl, photo.jpg, plan.dxf, quad.obj, red.gltf. ArrowRight skips the photo.
        const stepTo = async (name) => {
            await page.keyboard.press("ArrowRight");
            await page.waitForFunction((n) => document.getElementById("fbxViewerTitle").textContent === n && document.getElementById("fbxViewerMessage").hidden, name);
            return viewerState(page);
        };
        await page.selectOption("#fbxViewerDisplaySelect", "wireframe");
        s = await stepTo("plan.dxf");
        assert.deepEqual([s.displayText, s.displayDisabled, s.lightingDisabled], ["Linien", true, true]);
        await page.focus("#fbxViewerCanvas");
        await page.keyboard.press("w");
        await page.keyboard.press("l");
        assert.equal(await page.evaluate(() => window.KestrovaPage.readProfileSetting("modelViewerLighting")), null, "L does nothing on a drawing");
        assert.equal(await page.evaluate(() => window.KestrovaPage.readProfileSetting("modelViewerDisplayMode")), null, "nor does W");
        s = await stepTo("quad.obj");
        assert.equal(s.display, "solid-edges", "changing the STL's mode left the OBJ's");
        await page.keyboard.press("ArrowRight");
        await page.waitForFunction(() => document.getElementById("fbxViewerTitle").textContent === "red.gltf" && document.getElementById("fbxViewerMessage").hidden);
        assert.ok((await stagePixels(page)).redShare > 0.05, "the embedded red texture shows");
        await page.keyboard.press("ArrowRight");
        assert.equal((await viewerState(page)).title, "red.gltf", "the last model stays");

        // Escape closes the viewer only; the lightbox underneath stays closed.
        await page.keyboard.press("Escape");
        assert.equal((await viewerState(page)).open, false);
        assert.equal(await page.evaluate(() => window.KestrovaPage.lightbox.isOpen()), false);
        await page.click('.gallery-item[data-path="part.stl"]');
        await page.waitForFunction(() => document.getElementById("fbxViewerMessage").hidden);
        assert.equal((await viewerState(page)).display, "wireframe", "the STL mode was stored");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("camera limits, presets and view menus", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await showModels(host, page, folder, ["part.stl"]);
        await openTile(page, "part.stl");
        const camera = () => page.evaluate(() => window.KestrovaPage.modelViewer.camera());
        const box = await page.locator("#fbxViewerCanvas").boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + 20);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height - 5, { steps: 5 });
        await page.mouse.up();
        assert.equal((await camera()).pitch, 1.48);
        await page.click("#fbxViewerTopBtn");
        await page.click("#fbxViewerTopMenu button:nth-child(2)");
        assert.equal((await camera()).pitch, -Math.PI / 2);
        assert.deepEqual((await viewerState(page)).views, ["Vorne", "Von unten", "Seite"]);
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width / 2 + 10, box.y + box.height / 2, { steps: 2 });
        await page.mouse.up();
        assert.deepEqual((await viewerState(page)).views, ["Vorne", "Oben", "Seite"]);
        for (let i = 0; i < 30; i++) await page.mouse.wheel(0, -400);
        assert.equal((await camera()).distance, 1.7);
        await page.dblclick("#fbxViewerCanvas");
        assert.deepEqual(await camera(), { yaw: -0.65, pitch: 0.32, distance: 4, panX: 0, panY: 0 });
        // Escape closes an open menu first, then the viewer.
        await page.click("#fbxViewerFrontBtn");
        await page.keyboard.press("Escape");
        assert.equal(await page.evaluate(() => document.getElementById("fbxViewerFrontMenu").hidden), true);
        assert.equal((await viewerState(page)).open, true);
        await page.keyboard.press("Escape");
        assert.equal((await viewerState(page)).open, false);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a language change relabels the open viewer", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await showModels(host, page, folder, ["damaged.stl", "part.stl"]);
        await openTile(page, "part.stl");
        await page.click("#fbxViewerTopBtn");
        await page.click("#fbxViewerTopMenu button:nth-child(2)");
        await page.evaluate(() => window.KestrovaPage.setLanguage("en"));
        const texts = () => page.evaluate(() => {
            const options = (id) => [...document.getElementById(id).options].map((o) => o.textContent);
            return {
                selects: ["fbxViewerDisplaySelect", "fbxViewerLightingSelect", "fbxViewerBackgroundSelect", "fbxViewerUpAxisSelect", "fbxViewerProjectionSelect"].map(options),
                views: ["Front", "Top", "Side"].map((id) => document.getElementById(`fbxViewer${id}Btn`).textContent),
                menu: [...document.querySelectorAll("#fbxViewerTopMenu button")].map((b) => b.textContent),
                stats: document.getElementById("fbxViewerStats").textContent,
                help: document.getElementById("fbxViewerHelp").textContent,
                reset: document.getElementById("fbxViewerResetBtn").textContent,
                message: document.getElementById("fbxViewerMessage").hidden ? null : document.getElementById("fbxViewerMessageText").textContent,
            };
        });
        let t = await texts();
        assert.deepEqual(t.selects[0], ["Shaded + edges", "Shaded", "White model", "Wireframe"]);
        assert.equal(t.selects[1][0], "Lighting: Normal");
        assert.equal(t.selects[3][0], "Orientation: Auto (Z up)");
        assert.deepEqual(t.selects[4], ["Perspective view", "Orthographic view"]);
        assert.deepEqual(t.views, ["Front", "Bottom-up", "Side"], "the picked preset keeps its place");
        assert.deepEqual(t.menu, ["Top-down", "Bottom-up"]);
        assert.match(t.stats, /Triangles/);
        assert.doesNotMatch(t.stats, /Dreiecke/);
        assert.match(t.help, /^←\/→: change model/);
        assert.equal(t.reset, "Reset view");
        assert.equal(await page.evaluate(() => window.KestrovaPage.modelViewer.camera().pitch), -Math.PI / 2);

        // The error line follows too; the reader's own words stay as they came.
        await page.evaluate(() => window.KestrovaPage.setLanguage("de"));
        await page.keyboard.press("ArrowLeft");
        await page.waitForFunction(() => document.getElementById("fbxViewerMessage").classList.contains("is-error"));
        const german = (await texts()).message;
        await page.evaluate(() => window.KestrovaPage.setLanguage("en"));
        t = await texts();
        assert.equal(t.message, german.replace("Diese 3D-Datei konnte nicht dargestellt werden: ", "This 3D file could not be displayed: "));
        assert.notEqual(t.message, german);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("reader errors and hostile names stay text", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await showModels(host, page, folder, ["damaged.stl", "<img src=x onerror=alert(1)>.stl"]);
        await openTile(page, "damaged.stl");
        let s = await viewerState(page);
        assert.ok(s.error);
        assert.match(s.message, /^Diese 3D-Datei konnte nicht dargestellt werden: STL/);
        await page.click("#fbxViewerCloseBtn");
        const name = "<img src=x onerror=alert(1)>.stl";
        await page.evaluate((n) => window.KestrovaPage.modelViewer.open(window.KestrovaPage.state.shownFiles.find((f) => f.name === n)), name);
        await page.waitForFunction(() => document.getElementById("fbxViewerMessage").classList.contains("is-error"));
        s = await viewerState(page);
        assert.equal(s.title, name);
        assert.equal(await page.evaluate(() => document.querySelectorAll("#fbxViewerModal img").length), 0);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("stale, failed and impossible loads", async () => {
        const { page, errors } = await openPage(host, { languages: ["de-DE"] });
        await showModels(host, page, folder, ["part.stl", "quad.obj", "big2.stl"]);
        // Switching files during a slow load shows only the last one.
        let release;
        const held = new Promise((r) => (release = r));
        await page.route("**/__ipc/load_model_viewer_scene", async (route) => {
            if (JSON.parse(route.request().postData()).imagePath === "part.stl") await held;
            await route.continue();
        });
        await page.click('.gallery-item[data-path="part.stl"]');
        await page.evaluate(() => window.KestrovaPage.modelViewer.open(window.KestrovaPage.state.shownFiles.find((f) => f.name === "quad.obj")));
        await page.waitForFunction(() => document.getElementById("fbxViewerMessage").hidden);
        release();
        await page.waitForTimeout(300);
        let s = await viewerState(page);
        assert.equal(s.title, "quad.obj");
        assert.match(s.stats, /^OBJ/);
        await page.unroute("**/__ipc/load_model_viewer_scene");

        // A failed detailed pass keeps the coarse scene.
        await writeFile(path.join(folder, "big2.stl"), binaryStl(240));
        await page.route("**/__ipc/load_model_viewer_scene", (route) =>
            JSON.parse(route.request().postData()).coarse === false
                ? route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: "kaputt" })
                : route.continue());
        await page.evaluate(() => window.KestrovaPage.modelViewer.open(window.KestrovaPage.state.shownFiles.find((f) => f.name === "big2.stl")));
        await page.waitForFunction(() => document.getElementById("fbxViewerMessage").hidden && /STL/.test(document.getElementById("fbxViewerStats").textContent)
            && !/Details werden geladen/.test(document.getElementById("fbxViewerStats").textContent));
        s = await viewerState(page);
        assert.match(s.stats, /Quelldreiecke/, "the coarse, sampled scene stays");
        await page.unroute("**/__ipc/load_model_viewer_scene");
        await page.keyboard.press("Escape");

        // An embedded texture that is not Base64, and a canvas without WebGL 2.
        const texture = await page.evaluate(async () => {
            const scene = { primitiveMode: "triangles", vertexCount: 3, primitiveCount: 1, vertexStrideFloats: 8, vertexBytes: new Uint8Array(96), indexBytes: new Uint8Array(12),
                material: { baseColorTexture: { mimeType: "image/png", dataBase64: "***" } } };
            try {
                await window.KestrovaModelViewer.buildSceneRenderer(document.createElement("canvas"), scene, (de) => de);
                return "built";
            } catch (e) {
                return e.message;
            }
        });
        assert.equal(texture, "Eine eingebettete 3D-Textur ist ungültig.");
        await page.evaluate(() => {
            const original = HTMLCanvasElement.prototype.getContext;
            HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
                return kind === "webgl2" ? null : original.call(this, kind, ...rest);
            };
            window.KestrovaPage.modelViewer.open(window.KestrovaPage.state.shownFiles.find((f) => f.name === "part.stl"));
        });
        await page.waitForFunction(() => document.getElementById("fbxViewerMessage").classList.contains("is-error"));
        assert.equal((await viewerState(page)).message,
            "Diese 3D-Datei konnte nicht dargestellt werden: Die interaktive 3D-Darstellung ist auf diesem Gerät nicht verfügbar.");
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("a sampled coarse scene brings one detailed pass; closing early leaves no GL object", async () => {
        const big = path.join(folder, "big.stl");
        await writeFile(big, binaryStl(240)); // 115,200 triangles, above the coarse pass
        const { page, errors } = await openPage(host, {
            languages: ["de-DE"],
            prepare: (p) =>
                p.addInitScript(() => {
                    // Live GL objects counted through the create and delete calls.
                    window.__gl = { live: 0 };
                    const proto = WebGL2RenderingContext.prototype;
                    for (const kind of ["Buffer", "Texture", "VertexArray", "Program", "Shader"]) {
                        const create = proto[`create${kind}`], remove = proto[`delete${kind}`];
                        proto[`create${kind}`] = function (...a) { window.__gl.live++; return create.apply(this, a); };
                        proto[`delete${kind}`] = function (o) { if (o) window.__gl.live--; return remove.call(this, o); };
                    }
                }),
        });
        await showModels(host, page, folder, ["big.stl", "part.stl"]);
        const requests = [];
        let release;
        const held = new Promise((r) => (release = r));
        await page.route("**/__ipc/load_model_viewer_scene", async (route) => {
            const body = JSON.parse(route.request().postData());
            requests.push([body.primitiveBudget, body.coarse]);
            if (body.coarse === false) await held;
            await route.continue();
        });
        await page.click('.gallery-item[data-path="big.stl"]');
        await page.waitForFunction(() => /Details werden geladen/.test(document.getElementById("fbxViewerStats").textContent));
        assert.match((await viewerState(page)).stats, /Vorschau/);
        await page.mouse.move(10, 10);
        const box = await page.locator("#fbxViewerCanvas").boundingBox();
        await page.mouse.move(box.x + 100, box.y + 100);
        await page.mouse.down();
        await page.mouse.move(box.x + 160, box.y + 100, { steps: 3 });
        await page.mouse.up();
        const moved = await page.evaluate(() => window.KestrovaPage.modelViewer.camera());
        release();
        await page.waitForFunction(() => !/Details werden geladen/.test(document.getElementById("fbxViewerStats").textContent));
        assert.deepEqual(requests, [[100000, true], [2000000, false]]);
        assert.deepEqual(await page.evaluate(() => window.KestrovaPage.modelViewer.camera()), moved, "the camera stays");

        // Closed while the coarse answer is held: nothing stays alive.
        await page.click("#fbxViewerCloseBtn");
        assert.equal(await page.evaluate(() => window.__gl.live), 0);
        await page.unroute("**/__ipc/load_model_viewer_scene");
        let answer;
        const coarseHeld = new Promise((r) => (answer = r));
        await page.route("**/__ipc/load_model_viewer_scene", async (route) => {
            await coarseHeld;
            await route.continue();
        });
        await page.click('.gallery-item[data-path="part.stl"]');
        await page.click("#fbxViewerCloseBtn");
        answer();
        await page.waitForTimeout(300);
        assert.equal(await page.evaluate(() => window.__gl.live), 0);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
