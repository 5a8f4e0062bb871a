// Figures of the 3D viewer against the test host (never asserted):
//   node bench/page/model-viewer-bench.mjs [--full]   with KESTROVA_BUILD_DIR set.
// 1. An STL made here (5,000,000 triangles with --full, else 200,000, above the coarse pass) opened from its tile at the Linux
//    budget: time to the first coarse frame and to the detailed scene, as ratios to the command's own answer
//    times for the same budgets; GL draws while idle. Then 60 mouse-drag steps per display mode in the viewer,
//    each frame closed by a one-pixel read-back, against a bare draw of the same scene in the viewer's context.
// 2. A grid blob of the same size handed to buildSceneRenderer: frame time over 60 orbit steps per display
//    mode, each closed by a one-pixel read-back, as a ratio to a bare draw of the same buffers with a minimal
//    shader in the same context.
// The bare draw is timed before and after the display modes, so a machine that slows down meanwhile shows as
// a spread instead of a skewed ratio.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { startHost } from "../../tests/page/browser/harness.mjs";
import { openPage } from "../../tests/page/browser/page-session.mjs";

const full = process.argv.includes("--full");
const MODES = ["solid", "solid-edges", "wireframe"];

// Installed in the page: a minimal program drawing given buffers in a given context, white, positions only.
function installBare() {
    window.__bareDraw = (gl, vertices, indices, stride) => {
        const shader = (type, source) => {
            const s = gl.createShader(type);
            gl.shaderSource(s, source);
            gl.compileShader(s);
            return s;
        };
        const program = gl.createProgram();
        gl.attachShader(program, shader(gl.VERTEX_SHADER, "#version 300 es\nlayout(location=0) in vec3 p;uniform mat4 m;void main(){gl_Position=m*vec4(p,1.0);}"));
        gl.attachShader(program, shader(gl.FRAGMENT_SHADER, "#version 300 es\nprecision mediump float;out vec4 c;void main(){c=vec4(1.0);}"));
        gl.linkProgram(program);
        const vao = gl.createVertexArray();
        gl.bindVertexArray(vao);
        const vb = gl.createBuffer();
        gl.bindBuffer(gl.ARRAY_BUFFER, vb);
        gl.bufferData(gl.ARRAY_BUFFER, vertices, gl.STATIC_DRAW);
        gl.enableVertexAttribArray(0);
        gl.vertexAttribPointer(0, 3, gl.FLOAT, false, stride * 4, 0);
        const ib = gl.createBuffer();
        gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, ib);
        gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, indices, gl.STATIC_DRAW);
        gl.bindVertexArray(null);
        const m = gl.getUniformLocation(program, "m");
        const count = indices.byteLength / 4;
        return {
            draw(mvp) {
                gl.useProgram(program);
                gl.enable(gl.DEPTH_TEST);
                gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
                gl.bindVertexArray(vao);
                gl.uniformMatrix4fv(m, false, mvp);
                gl.drawElements(gl.TRIANGLES, count, gl.UNSIGNED_INT, 0);
                gl.bindVertexArray(null);
            },
            release() {
                gl.deleteBuffer(vb);
                gl.deleteBuffer(ib);
                gl.deleteVertexArray(vao);
                gl.deleteProgram(program);
            },
        };
    };
}

const ratioLines = (frames) => {
    const bare = (frames.bareBefore + frames.bareAfter) / 2;
    const lines = [`  bare draw ${bare.toFixed(1)} ms (${frames.bareBefore.toFixed(1)} before, ${frames.bareAfter.toFixed(1)} after the modes)`];
    for (const mode of MODES) lines.push(`  ${mode.padEnd(11)} ${frames[mode].toFixed(1)} ms  ratio ${(frames[mode] / bare).toFixed(2)}${mode === "solid" ? " (goal within 1.3)" : ""}`);
    return lines.join("\n");
};
const triangles = full ? 5_000_000 : 200_000;

// A binary STL of a bumpy grid with about the given number of triangles.
function gridStl(count) {
    const n = Math.floor(Math.sqrt(count / 2));
    const out = Buffer.alloc(84 + 50 * 2 * n * n);
    out.writeUInt32LE(2 * n * n, 80);
    let at = 84;
    const z = (x, y) => 0.2 * Math.sin(x * 0.05) * Math.cos(y * 0.05);
    const put = (tri) => {
        tri.flat().forEach((v, k) => out.writeFloatLE(v, at + 12 + 4 * k));
        at += 50;
    };
    for (let y = 0; y < n; y++)
        for (let x = 0; x < n; x++) {
            const p = (a, b) => [a / n, b / n, z(a, b)];
            put([p(x, y), p(x + 1, y), p(x + 1, y + 1)]);
            put([p(x, y), p(x + 1, y + 1), p(x, y + 1)]);
        }
    return out;
}

const folder = await mkdtemp(path.join(tmpdir(), "kestrova-viewer-bench-"));
const host = await startHost();
try {
    await writeFile(path.join(folder, "big.stl"), gridStl(triangles));
    const { page } = await openPage(host, { languages: ["de-DE"] });
    await page.setViewportSize({ width: 1280, height: 860 });
    await host.queueDialog("folder", folder);
    const picked = await host.invoke(page, "open_folder_dialog", {});
    const base = picked.value ?? folder;
    await host.invoke(page, "add_library_folder", { path: base });
    const record = { name: "big.stl", path: "big.stl", fileKind: "model3d", fileExtension: "stl", createdAt: 0, modifiedAt: 0, fileCreatedAt: 0 };
    await page.evaluate(([r, b]) => window.KestrovaPage.gallery.show({ folderStructure: { name: "lib", path: "/", children: [] }, images: { "/": [r] }, exifPending: 0 }, { basePath: b }), [record, base]);
    await page.waitForSelector(".gallery-item");

    await page.evaluate(() => {
        window.__draws = 0;
        const proto = WebGL2RenderingContext.prototype;
        const draw = proto.drawElements;
        proto.drawElements = function (...a) {
            window.__draws++;
            return draw.apply(this, a);
        };
        window.__t0 = performance.now();
    });
    await page.click('.gallery-item[data-path="big.stl"]');
    await page.waitForFunction(() => document.getElementById("fbxViewerMessage").hidden && window.__draws > 0, null, { timeout: 600_000 });
    const firstFrame = await page.evaluate(() => performance.now() - window.__t0);
    await page.waitForFunction(() => !/Details werden geladen/.test(document.getElementById("fbxViewerStats").textContent), null, { timeout: 600_000 });
    const detailed = await page.evaluate(() => performance.now() - window.__t0);
    const idle = await page.evaluate(async () => {
        await new Promise((r) => setTimeout(r, 300));
        const before = window.__draws;
        await new Promise((r) => setTimeout(r, 1000));
        return window.__draws - before;
    });
    // Timed after the viewer so the tile's thumbnail job, which reads the same file, is not running meanwhile.
    const answers = await page.evaluate(async (b) => {
        const time = async (primitiveBudget, coarse) => {
            const t = performance.now();
            await window.KestrovaBridge.invoke("load_model_viewer_scene", { basePath: b, imagePath: "big.stl", primitiveBudget, coarse });
            return performance.now() - t;
        };
        return { coarse: await time(100_000, true), detailed: await time(2_000_000, false) };
    }, base);
    console.log(`STL ${triangles.toLocaleString("en")} triangles: command ${answers.coarse.toFixed(0)} ms coarse, ${answers.detailed.toFixed(0)} ms detailed`);
    console.log(`  first coarse frame ${firstFrame.toFixed(0)} ms (ratio ${(firstFrame / answers.coarse).toFixed(2)}), detailed scene ${detailed.toFixed(0)} ms (ratio ${(detailed / (answers.coarse + answers.detailed)).toFixed(2)} to both answers)`);
    console.log(`  GL draws during 1 s idle: ${idle}`);

    // Orbit in the viewer: real drags, each step waits for the viewer's frame and reads one pixel after it.
    await page.evaluate(installBare);
    const box = await page.locator("#fbxViewerCanvas").boundingBox();
    const afterFrame = (bareStep) =>
        page.evaluate((step) => new Promise((resolve) => requestAnimationFrame(() => {
            const gl = document.getElementById("fbxViewerCanvas").getContext("webgl2");
            if (step !== null) window.__bare.draw(window.__bareMatrix(step));
            gl.readPixels(Math.floor(gl.drawingBufferWidth / 2), Math.floor(gl.drawingBufferHeight / 2), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
            resolve();
        })), bareStep);
    const timedSteps = async (step) => {
        const t = performance.now();
        for (let i = 0; i < 60; i++) await step(i);
        return (performance.now() - t) / 60;
    };
    const viewerBare = async () => {
        await page.evaluate(async (b) => {
            const bytes = await window.KestrovaBridge.invoke("load_model_viewer_scene", { basePath: b, imagePath: "big.stl", primitiveBudget: 2_000_000, coarse: false });
            const scene = window.KestrovaModelViewer.parseViewerScene(bytes, (de) => de);
            const canvas = document.getElementById("fbxViewerCanvas");
            const gl = canvas.getContext("webgl2");
            const L = await import(new URL("js/model-viewer-logic.js", location.href).href);
            window.__bare = window.__bareDraw(gl, scene.vertexBytes, scene.indexBytes, scene.vertexStrideFloats);
            window.__bareMatrix = (step) => L.frameMatrices({ ...L.CAMERA_DEFAULTS, yaw: -0.65 + step * 0.05 },
                { projection: "perspective", aspect: canvas.width / canvas.height, upAxis: "auto", sourceAxis: scene.sourceUpAxis }).mvp;
        }, base);
        const time = await timedSteps((i) => afterFrame(i));
        await page.evaluate(() => window.__bare.release());
        return time;
    };
    const viewer = { bareBefore: await viewerBare() };
    for (const mode of MODES) {
        await page.selectOption("#fbxViewerDisplaySelect", mode);
        await afterFrame(null); // builds the edges outside the timing
        await page.mouse.move(box.x + box.width / 2 - 120, box.y + box.height / 2);
        await page.mouse.down();
        viewer[mode] = await timedSteps(async (i) => {
            await page.mouse.move(box.x + box.width / 2 - 120 + 4 * (i + 1), box.y + box.height / 2);
            await afterFrame(null);
        });
        await page.mouse.up();
    }
    viewer.bareAfter = await viewerBare();
    console.log(`viewer orbit of the detailed STL scene, 60 drag steps per mode (1 px read-back each):`);
    console.log(ratioLines(viewer));
    await page.keyboard.press("Escape");

    const frames = await page.evaluate(async (count) => {
        const n = Math.floor(Math.sqrt(count / 2));
        const side = n + 1;
        const vertices = new Float32Array(side * side * 6);
        for (let y = 0, v = 0; y < side; y++)
            for (let x = 0; x < side; x++, v += 6) vertices.set([(x / n) * 2 - 1, (y / n) * 2 - 1, 0.2 * Math.sin(x * 0.05), 0, 0, 1], v);
        const indices = new Uint32Array(n * n * 6);
        for (let y = 0, i = 0; y < n; y++)
            for (let x = 0; x < n; x++, i += 6) {
                const a = y * side + x;
                indices.set([a, a + 1, a + side + 1, a, a + side + 1, a + side], i);
            }
        const scene = { format: "grid", primitiveMode: "triangles", vertexCount: side * side, primitiveCount: 2 * n * n, vertexStrideFloats: 6, sourceUpAxis: "y",
            vertexBytes: new Uint8Array(vertices.buffer), indexBytes: new Uint8Array(indices.buffer) };
        const canvas = document.createElement("canvas");
        canvas.style.cssText = "position:fixed;left:0;top:0;width:1024px;height:768px";
        canvas.width = 1024;
        canvas.height = 768;
        document.body.append(canvas);
        const L = await import(new URL("js/model-viewer-logic.js", location.href).href);
        const renderer = await window.KestrovaModelViewer.buildSceneRenderer(canvas, scene, (de) => de);
        const gl = renderer.gl;
        gl.viewport(0, 0, 1024, 768);
        const pixel = new Uint8Array(4);
        const timed = (drawOne) => {
            const t = performance.now();
            for (let step = 0; step < 60; step++) {
                drawOne(step);
                gl.readPixels(512, 384, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
            }
            return (performance.now() - t) / 60;
        };
        const frame = (step, displayMode) => ({ ...L.frameMatrices({ ...L.CAMERA_DEFAULTS, yaw: -0.65 + step * 0.05 }, { projection: "perspective", aspect: 4 / 3, upAxis: "auto", sourceAxis: "y" }),
            displayMode, exposure: 1.75, lift: 0.12, lineColor: [0.29, 0.86, 0.81, 1] });
        const bare = window.__bareDraw(gl, vertices, indices, 6);
        const timedBare = () => timed((step) => bare.draw(frame(step, "solid").mvp));
        const out = { bareBefore: timedBare() };
        for (const mode of ["solid", "solid-edges", "wireframe"]) {
            renderer.draw(frame(0, mode)); // builds the edges outside the timing
            out[mode] = timed((step) => renderer.draw(frame(step, mode)));
        }
        out.bareAfter = timedBare();
        bare.release();
        renderer.release();
        return out;
    }, triangles);
    console.log(`blob of ${triangles.toLocaleString("en")} triangles, frame time over 60 orbit steps (1 px read-back each):`);
    console.log(ratioLines(frames));
    await page.close();
} finally {
    await host.close();
    await rm(folder, { recursive: true, force: true });
}
// The harness leaves a handle open after closing; a bench has nothing more to wait for.
process.exit(0);
