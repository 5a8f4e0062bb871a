// The page's 3D and CAD viewer: the dialog, its events and the WebGL 2 drawing of the native viewer scenes.
// A coarse scene comes first and a detailed one behind it; frames are drawn only on change. Every awaited
// answer is checked against the load token and the open file, and a superseded renderer's GPU objects are
// deleted at once. Outside text reaches the DOM only through textContent.
import { isKavraEditableEntry, isViewerModelEntry } from "./file-kinds.js";
import * as L from "./model-viewer-logic.js";

// One source, compiled per pass: lines, surfaces without material, the white model and materials. Each
// program carries only the varyings and branches of its own pass, so the common surface pass stays close
// to the cost of a bare draw (uniform branches and a dormant `discard` are paid per fragment in software GL).
const PASSES = ["LINES", "PLAIN", "WHITE", "MATERIAL"];

const vertexShader = (pass) => `#version 300 es
#define ${pass}
layout(location = 0) in vec3 aPosition;
uniform mat4 uMvp;
#ifndef LINES
uniform mat4 uModel;
out vec3 vWorld;
#endif
#ifdef MATERIAL
layout(location = 2) in vec2 aUv;
out vec2 vUv;
#endif
void main() {
#ifndef LINES
    vWorld = (uModel * vec4(aPosition, 1.0)).xyz;
#endif
#ifdef MATERIAL
    vUv = aUv;
#endif
    gl_Position = uMvp * vec4(aPosition, 1.0);
}`;

// The light directions are the normalised (0.45, 0.78, 0.52) key, (-0.55, 0.40, 0.30) fill and (0, -1, 0) rim.
const fragmentShader = (pass) => `#version 300 es
#define ${pass}
precision highp float;
out vec4 outColor;
#ifdef LINES
uniform vec4 uLineColor;
void main() { outColor = uLineColor; }
#else
in vec3 vWorld;
uniform vec3 uEye;
uniform float uExposure;
uniform float uLift;
const vec3 keyDir = vec3(0.43275233, 0.75010404, 0.50006942);
const vec3 fillDir = vec3(-0.73994007, 0.53813823, 0.40360367);
#ifdef MATERIAL
in vec2 vUv;
uniform bool uHasBase;
uniform bool uHasNormalMap;
uniform bool uHasMetallicRoughness;
uniform sampler2D uBase;
uniform sampler2D uNormalMap;
uniform sampler2D uMetallicRoughness;
uniform vec4 uBaseFactor;
uniform float uMetallic;
uniform float uRoughness;
uniform float uNormalScale;
uniform int uAlphaMode;
uniform float uAlphaCutoff;
#endif
void main() {
    vec3 toEye = uEye - vWorld;
    vec3 dpx = dFdx(vWorld);
    vec3 dpy = dFdy(vWorld);
    vec3 n = cross(dpx, dpy);
    float nLength = length(n);
#ifdef PLAIN
    // Only absolute terms of the normal follow, so which way it faces does not matter here, and the
    // direction to the eye is needed only for a degenerate face.
    if (nLength > 1e-9) n /= nLength;
    else {
        float eyeLength = length(toEye);
        n = eyeLength > 0.0001 ? toEye / eyeLength : vec3(0.0, 0.0, 1.0);
    }
#else
    float eyeLength = length(toEye);
    vec3 eyeDir = eyeLength > 0.0001 ? toEye / eyeLength : vec3(0.0, 0.0, 1.0);
    n = nLength > 1e-9 ? n / nLength : eyeDir;
    if (dot(n, eyeDir) < 0.0) n = -n;
#endif
#if defined(WHITE)
    float lighting = min(1.12, 0.38 + 0.50 * max(dot(n, keyDir), 0.0) + 0.18 * max(dot(n, fillDir), 0.0)
        + 0.08 * max(-n.y, 0.0) + 0.08 * max(dot(n, eyeDir), 0.0));
    float brightness = 1.0 + 0.10 * clamp((uExposure - 1.0) / 0.75, 0.0, 1.0);
    outColor = vec4(vec3(0.90 * clamp(lighting, 0.32, 1.0) * brightness), 1.0);
#elif defined(MATERIAL)
    vec4 base = uBaseFactor;
    if (uHasBase) base *= texture(uBase, vUv);
    if ((uAlphaMode == 1 && base.a < uAlphaCutoff) || base.a < 0.05) discard;
    if (uHasNormalMap) {
        vec2 duvx = dFdx(vUv);
        vec2 duvy = dFdy(vUv);
        float det = duvx.x * duvy.y - duvx.y * duvy.x;
        if (abs(det) >= 0.000001) {
            vec3 t = normalize((dpx * duvy.y - dpy * duvx.y) / det);
            vec3 b = normalize((dpy * duvx.x - dpx * duvy.x) / det);
            vec3 m = texture(uNormalMap, vUv).xyz * 2.0 - 1.0;
            m.xy *= uNormalScale;
            n = normalize(mat3(t, b, n) * m);
        }
    }
    float metallicRoughness = uHasMetallicRoughness ? texture(uMetallicRoughness, vUv).b * uMetallic * uRoughness : 0.0;
    float lighting = 0.45 + 0.52 * max(dot(n, keyDir), 0.0) + 0.18 * max(dot(n, fillDir), 0.0)
        + 0.08 * max(-n.y, 0.0) + 0.10 * max(dot(n, eyeDir), 0.0) + 0.0 * metallicRoughness;
    outColor = vec4(base.rgb * lighting * uExposure + uLift, uAlphaMode == 2 ? base.a : 1.0);
#else
    float diffuse = 0.28 + 0.72 * abs(dot(n, keyDir));
    float edge = 1.0 - abs(n.z);
    float rim = edge * edge * 0.18;
    outColor = vec4((vec3(0.12, 0.72, 0.69) * diffuse + vec3(0.20, 0.28, 0.52) * rim) * uExposure + uLift, 1.0);
#endif
}
#endif`;

const UNIFORMS = ["uModel", "uMvp", "uEye", "uLineColor", "uExposure", "uLift", "uHasBase", "uHasNormalMap", "uHasMetallicRoughness",
    "uBase", "uNormalMap", "uMetallicRoughness", "uBaseFactor", "uMetallic", "uRoughness", "uNormalScale", "uAlphaMode", "uAlphaCutoff"];

const TEXTURE_SLOTS = [
    { key: "baseColorTexture", fallback: [255, 255, 255, 255], srgb: true },
    { key: "normalTexture", fallback: [128, 128, 255, 255], srgb: false },
    { key: "metallicRoughnessTexture", fallback: [255, 255, 255, 255], srgb: false },
];

function compile(gl, type, source, tr) {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (gl.getShaderParameter(shader, gl.COMPILE_STATUS)) return shader;
    const log = gl.getShaderInfoLog(shader) || tr("Unbekannter Shaderfehler", "Unknown shader error");
    gl.deleteShader(shader);
    throw new Error(log);
}

async function decodeImage(texture, tr) {
    const invalid = () => new Error(tr("Eine eingebettete 3D-Textur ist ungültig.", "An embedded 3D texture is invalid."));
    let bytes;
    try {
        bytes = L.decodeBase64(texture.dataBase64);
    } catch {
        throw invalid();
    }
    try {
        return await createImageBitmap(new Blob([bytes], { type: String(texture.mimeType) }), { imageOrientation: "none" });
    } catch {
        // Fallback for engines without bitmap decoding of this type.
        const image = new Image();
        image.src = `data:${texture.mimeType};base64,${texture.dataBase64}`;
        try {
            await image.decode();
            return image;
        } catch {
            throw invalid();
        }
    }
}

// GPU objects of one scene. `release` deletes every one of them and clears the canvas.
export async function buildSceneRenderer(canvas, scene, tr) {
    const gl = canvas.getContext("webgl2", { alpha: true, antialias: true, depth: true, powerPreference: "high-performance" });
    if (!gl) throw new Error(tr("Die interaktive 3D-Darstellung ist auf diesem Gerät nicht verfügbar.", "Interactive 3D rendering is not available on this device."));
    const { stride, indexCount } = L.checkSceneData(scene, tr);
    const materials = L.sceneMaterials(scene);
    const ranges = L.drawRanges(scene, materials.length, indexCount, tr);
    // Images decode before any GL object exists, so a bad texture leaves nothing to release.
    const images = await Promise.all(materials.map((m) => Promise.all(TEXTURE_SLOTS.map((slot) => (m?.[slot.key]?.dataBase64 ? decodeImage(m[slot.key], tr) : null)))));

    const owned = { buffers: [], textures: [], vaos: [], programs: [], shaders: [] };
    const release = () => {
        for (const b of owned.buffers) gl.deleteBuffer(b);
        for (const t of owned.textures) gl.deleteTexture(t);
        for (const v of owned.vaos) gl.deleteVertexArray(v);
        for (const s of owned.shaders) gl.deleteShader(s);
        for (const p of owned.programs) gl.deleteProgram(p);
        owned.buffers = [];
        owned.textures = [];
        owned.vaos = [];
        owned.shaders = [];
        owned.programs = [];
        for (const image of images.flat()) image?.close?.();
        gl.bindFramebuffer(gl.FRAMEBUFFER, null);
        gl.clearColor(0, 0, 0, 0);
        gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    };
    const link = (pass) => {
        const shaders = [compile(gl, gl.VERTEX_SHADER, vertexShader(pass), tr)];
        owned.shaders.push(shaders[0]);
        shaders.push(compile(gl, gl.FRAGMENT_SHADER, fragmentShader(pass), tr));
        owned.shaders.push(shaders[1]);
        const program = gl.createProgram();
        owned.programs.push(program);
        for (const sh of shaders) gl.attachShader(program, sh);
        gl.linkProgram(program);
        if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(program) || tr("Unbekannter WebGL-Fehler", "Unknown WebGL error"));
        const uniforms = Object.fromEntries(UNIFORMS.map((u) => [u, gl.getUniformLocation(program, u)]));
        gl.useProgram(program);
        // Texture units never change, so the samplers are set once.
        if (uniforms.uBase) [uniforms.uBase, uniforms.uNormalMap, uniforms.uMetallicRoughness].forEach((u, unit) => gl.uniform1i(u, unit));
        return { program, uniforms };
    };
    try {
        const triangles = scene.primitiveMode === "triangles";
        const passes = Object.fromEntries(PASSES.filter((pass) => pass === "LINES" || (triangles && (pass !== "MATERIAL" || materials.some(Boolean)))).map((pass) => [pass, link(pass)]));

        const vao = gl.createVertexArray();
        owned.vaos.push(vao);
        gl.bindVertexArray(vao);
        const vertexBuffer = gl.createBuffer();
        owned.buffers.push(vertexBuffer);
        gl.bindBuffer(gl.ARRAY_BUFFER, vertexBuffer);
        gl.bufferData(gl.ARRAY_BUFFER, scene.vertexBytes, gl.STATIC_DRAW);
        gl.enableVertexAttribArray(0);
        gl.vertexAttribPointer(0, 3, gl.FLOAT, false, stride * 4, 0);
        gl.enableVertexAttribArray(1);
        gl.vertexAttribPointer(1, 3, gl.FLOAT, false, stride * 4, 12);
        if (stride === 8) {
            gl.enableVertexAttribArray(2);
            gl.vertexAttribPointer(2, 2, gl.FLOAT, false, stride * 4, 24);
        } else {
            gl.disableVertexAttribArray(2);
            gl.vertexAttrib2f(2, 0, 0);
        }
        const indexBuffer = gl.createBuffer();
        owned.buffers.push(indexBuffer);
        gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, indexBuffer);
        gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, scene.indexBytes, gl.STATIC_DRAW);
        gl.bindVertexArray(null);

        const textures = materials.map((m, i) =>
            TEXTURE_SLOTS.map((slot, k) => {
                const texture = gl.createTexture();
                owned.textures.push(texture);
                gl.bindTexture(gl.TEXTURE_2D, texture);
                gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
                const image = images[i][k];
                if (image) gl.texImage2D(gl.TEXTURE_2D, 0, slot.srgb ? gl.SRGB8_ALPHA8 : gl.RGBA8, gl.RGBA, gl.UNSIGNED_BYTE, image);
                else gl.texImage2D(gl.TEXTURE_2D, 0, slot.srgb ? gl.SRGB8_ALPHA8 : gl.RGBA8, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(slot.fallback));
                gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.REPEAT);
                gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.REPEAT);
                gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
                gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR_MIPMAP_LINEAR);
                gl.generateMipmap(gl.TEXTURE_2D);
                return { texture, present: Boolean(image) };
            }),
        );
        // Triangle indices stay until the edges are first needed.
        let triangleIndices = triangles ? new Uint32Array(scene.indexBytes.buffer, scene.indexBytes.byteOffset, indexCount) : null;
        let edges = null;
        const edgeBuffer = () => {
            if (edges) return edges;
            const pairs = L.edgeIndices(triangleIndices);
            triangleIndices = null;
            const buffer = gl.createBuffer();
            owned.buffers.push(buffer);
            gl.bindVertexArray(vao);
            gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, buffer);
            gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, pairs, gl.STATIC_DRAW);
            gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, indexBuffer);
            gl.bindVertexArray(null);
            edges = { buffer, count: pairs.length };
            return edges;
        };

        // The frame's matrices and lights go to a program only when it is first used in that frame.
        let frameId = 0;
        const use = (pass, frame) => {
            const { program, uniforms } = passes[pass];
            gl.useProgram(program);
            if (passes[pass].frame === frameId) return uniforms;
            passes[pass].frame = frameId;
            gl.uniformMatrix4fv(uniforms.uMvp, false, frame.mvp);
            if (pass === "LINES") {
                gl.uniform4fv(uniforms.uLineColor, frame.lineColor);
                return uniforms;
            }
            gl.uniformMatrix4fv(uniforms.uModel, false, frame.model);
            gl.uniform3fv(uniforms.uEye, frame.eye);
            gl.uniform1f(uniforms.uExposure, frame.exposure);
            gl.uniform1f(uniforms.uLift, frame.lift);
            return uniforms;
        };
        const lines = (frame) => {
            use("LINES", frame);
            gl.disable(gl.CULL_FACE);
            gl.disable(gl.BLEND);
        };
        const surfaces = (frame) => {
            for (const range of ranges) {
                const m = materials[range.materialIndex];
                if (!m || m.doubleSided) gl.disable(gl.CULL_FACE);
                else gl.enable(gl.CULL_FACE);
                if (m?.alphaMode === "BLEND") {
                    gl.enable(gl.BLEND);
                    gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);
                } else gl.disable(gl.BLEND);
                const pass = frame.displayMode === "white" ? "WHITE" : m ? "MATERIAL" : "PLAIN";
                const u = use(pass, frame);
                if (pass === "MATERIAL") {
                    const slots = textures[range.materialIndex];
                    slots.forEach((slot, unit) => {
                        gl.activeTexture(gl.TEXTURE0 + unit);
                        gl.bindTexture(gl.TEXTURE_2D, slot.texture);
                    });
                    gl.uniform1i(u.uHasBase, slots[0].present ? 1 : 0);
                    gl.uniform1i(u.uHasNormalMap, slots[1].present ? 1 : 0);
                    gl.uniform1i(u.uHasMetallicRoughness, slots[2].present ? 1 : 0);
                    const factor = Array.isArray(m.baseColorFactor) && m.baseColorFactor.length === 4 ? m.baseColorFactor : [1, 1, 1, 1];
                    gl.uniform4fv(u.uBaseFactor, factor.map(Number));
                    gl.uniform1f(u.uMetallic, Number(m.metallicFactor ?? 0));
                    gl.uniform1f(u.uRoughness, Number(m.roughnessFactor ?? 1));
                    gl.uniform1f(u.uNormalScale, Number(m.normalScale ?? 1));
                    gl.uniform1i(u.uAlphaMode, m.alphaMode === "MASK" ? 1 : m.alphaMode === "BLEND" ? 2 : 0);
                    gl.uniform1f(u.uAlphaCutoff, Number(m.alphaCutoff ?? 0.5));
                }
                gl.drawElements(gl.TRIANGLES, range.indexCount, gl.UNSIGNED_INT, range.firstIndex * 4);
            }
        };

        const draw = (frame) => {
            frameId++;
            gl.enable(gl.DEPTH_TEST);
            gl.clearColor(0, 0, 0, 0);
            gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
            gl.bindVertexArray(vao);
            if (!triangles) {
                lines(frame);
                gl.drawElements(gl.LINES, indexCount, gl.UNSIGNED_INT, 0);
            } else {
                if (frame.displayMode !== "wireframe") {
                    if (frame.displayMode === "solid-edges") {
                        gl.enable(gl.POLYGON_OFFSET_FILL);
                        gl.polygonOffset(1, 1);
                    }
                    surfaces(frame);
                    gl.disable(gl.POLYGON_OFFSET_FILL);
                }
                if (frame.displayMode === "solid-edges" || frame.displayMode === "wireframe") {
                    const e = edgeBuffer();
                    gl.bindVertexArray(vao);
                    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, e.buffer);
                    lines(frame);
                    gl.drawElements(gl.LINES, e.count, gl.UNSIGNED_INT, 0);
                    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, indexBuffer);
                }
            }
            gl.bindVertexArray(null);
        };
        return { gl, scene, materials, textured: L.hasTexture(materials), draw, release };
    } catch (error) {
        release();
        throw error;
    }
}

const el = (id, doc) => doc.getElementById(id);

// page: { tr, uiLocale, state, invokeCommand, readProfileSetting, writeProfileSetting, external, refreshCompanion }
export function createModelViewer(page, doc = document) {
    const { tr } = page;
    const v = {
        token: 0,
        entry: null,
        renderer: null,
        refining: false,
        frame: 0,
        camera: L.resetCamera(),
        projection: "perspective",
        displayMode: "solid-edges",
        lighting: "very-bright",
        background: "studio",
        upAxis: "auto",
        gesture: null,
        returnFocus: null,
        firstFrameLogged: false,
        message: null,
    };
    const $ = (id) => el(id, doc);
    const modal = () => $("fbxViewerModal");
    const canvas = () => $("fbxViewerCanvas");
    const isOpen = () => modal()?.classList.contains("active") === true;
    const scene = () => v.renderer?.scene ?? null;
    const isLines = () => scene()?.primitiveMode === "lines";
    const budget = () => L.viewerBudget(page.state.platformCapabilities?.platform);

    function readUpAxes() {
        return L.readUpAxisMap(page.readProfileSetting("modelViewerUpAxisByPath"));
    }

    function requestModelFrame() {
        if (v.frame || !v.renderer) return;
        v.frame = requestAnimationFrame(drawFrame);
    }

    function drawFrame() {
        v.frame = 0;
        const r = v.renderer;
        const c = canvas();
        if (!r || !c) return;
        const ratio = Math.min(window.devicePixelRatio || 1, 2);
        const width = Math.max(1, Math.round(c.clientWidth * ratio));
        const height = Math.max(1, Math.round(c.clientHeight * ratio));
        if (c.width !== width || c.height !== height) {
            c.width = width;
            c.height = height;
        }
        r.gl.viewport(0, 0, width, height);
        const sourceAxis = L.sourceAxisOf(r.scene);
        const matrices = L.frameMatrices(v.camera, { projection: v.projection, aspect: width / height, upAxis: v.upAxis, sourceAxis });
        const preset = L.LIGHTING_PRESETS[v.lighting];
        r.draw({
            ...matrices,
            displayMode: isLines() ? "wireframe" : v.displayMode,
            exposure: preset.exposure,
            lift: preset.lift,
            lineColor: v.background === "light" ? [0.055, 0.24, 0.28, 1] : [0.29, 0.86, 0.81, 1],
        });
        if (!v.firstFrameLogged) {
            v.firstFrameLogged = true;
            console.log(`3D viewer frame: ${r.scene.format} ${r.scene.vertexCount} vertices ${r.scene.primitiveCount} ${r.scene.primitiveMode}`);
        }
    }

    function releaseRenderer() {
        if (v.frame) cancelAnimationFrame(v.frame);
        v.frame = 0;
        v.renderer?.release();
        v.renderer = null;
    }

    // `text` is a function of the page language, so a language change can redraw the message.
    function setMessage(text, error = false) {
        v.message = text == null ? null : { text, error };
        showMessage();
    }
    function showMessage() {
        const box = $("fbxViewerMessage");
        if (!box) return;
        box.hidden = v.message == null;
        box.classList.toggle("is-error", v.message?.error === true);
        $("fbxViewerMessageText").textContent = v.message?.text() ?? "";
    }

    function fillSelect(select, values, label, value, disabled = false) {
        if (!select) return;
        select.replaceChildren(...values.map((val) => {
            const option = doc.createElement("option");
            option.value = val;
            option.textContent = label(val);
            return option;
        }));
        select.value = value;
        select.disabled = disabled;
    }

    function refreshLabels() {
        const textured = v.renderer?.textured === true;
        const source = L.sourceAxisOf(scene());
        if (isLines()) fillSelect($("fbxViewerDisplaySelect"), ["wireframe"], () => tr("Linien", "Lines"), "wireframe", true);
        else fillSelect($("fbxViewerDisplaySelect"), L.DISPLAY_MODES, (m) => L.displayOptionLabel(m, textured, tr), v.displayMode);
        fillSelect($("fbxViewerLightingSelect"), L.LIGHTING_MODES, (m) => L.lightingLabel(m, tr), v.lighting, isLines());
        fillSelect($("fbxViewerBackgroundSelect"), L.BACKGROUNDS, (m) => L.backgroundLabel(m, tr), v.background);
        fillSelect($("fbxViewerUpAxisSelect"), L.UP_AXES, (a) => L.upAxisLabel(a, source, tr), v.upAxis);
        fillSelect($("fbxViewerProjectionSelect"), ["perspective", "orthographic"],
            (p) => (p === "perspective" ? tr("Perspektivische Ansicht", "Perspective view") : tr("Orthografische Ansicht", "Orthographic view")), v.projection);
        const stage = $("fbxViewerStage");
        if (stage) stage.dataset.background = v.background;
    }

    // Set here, not through the markup's translation, which takes leading symbols off.
    function refreshHelp() {
        $("fbxViewerHelp").textContent = tr(
            "←/→: Modell wechseln · Ziehen: drehen · Mausrad drücken: verschieben · Mausrad: zoomen · U: Ausrichtung · W: Darstellung · L: Beleuchtung · B: Hintergrund · Doppelklick: zurücksetzen",
            "←/→: change model · Drag to rotate · Press mouse wheel to pan · Scroll to zoom · U: orientation · W: display · L: lighting · B: background · Double-click to reset",
        );
    }

    function refreshStats() {
        const box = $("fbxViewerStats");
        if (!box) return;
        const s = scene();
        if (!s) return box.replaceChildren();
        const items = L.statisticsItems(s, { refining: v.refining, materials: v.renderer.materials }, tr, page.uiLocale());
        box.replaceChildren(...items.map((item) => {
            const node = doc.createElement("span");
            node.className = item.accent ? "fbx-viewer-stat is-accent" : "fbx-viewer-stat";
            const value = doc.createElement("strong");
            value.textContent = item.value;
            const label = doc.createElement("span");
            label.textContent = item.label;
            node.append(value, " ", label);
            return node;
        }));
    }

    function navigation() {
        return L.modelNavigation(page.state.shownFiles ?? [], isViewerModelEntry, v.entry?.path);
    }

    function refreshNavigation() {
        const { models, index } = navigation();
        $("fbxViewerCounter").textContent = index < 0 ? "" : `${index + 1} / ${models.length}`;
        $("fbxViewerPrevBtn").disabled = index <= 0;
        $("fbxViewerNextBtn").disabled = index < 0 || index >= models.length - 1;
    }

    // ---- view menus --------------------------------------------------------------------------------

    const controls = () => L.VIEW_PRESETS.map((p) => ({ preset: p, button: $(`fbxViewer${p.id}Btn`), menu: $(`fbxViewer${p.id}Menu`) }));

    function closeMenus(focusButton = false) {
        let open = false;
        for (const c of controls()) {
            if (c.menu && !c.menu.hidden) {
                open = true;
                c.menu.hidden = true;
                c.button?.setAttribute("aria-expanded", "false");
                if (focusButton) c.button?.focus();
            }
        }
        return open;
    }

    function resetViewLabels() {
        for (const c of controls()) {
            if (c.button) c.button.textContent = tr(...c.preset.label);
            c.menu?.querySelectorAll("button").forEach((b) => b.classList.remove("is-current"));
        }
    }

    function buildMenus() {
        for (const c of controls()) {
            if (!c.menu || !c.button) continue;
            c.menu.replaceChildren(...c.preset.items.map((item, i) => {
                const b = doc.createElement("button");
                b.type = "button";
                b.setAttribute("role", "menuitem");
                b.textContent = tr(...item.label);
                b.dataset.index = String(i);
                return b;
            }));
        }
    }

    function rotated(camera) {
        v.camera = camera;
        resetViewLabels();
        requestModelFrame();
    }

    function resetModelView() {
        v.camera = L.resetCamera();
        resetViewLabels();
        requestModelFrame();
    }

    // ---- loading -----------------------------------------------------------------------------------

    const current = (token, entry) => token === v.token && isOpen() && v.entry === entry;

    async function loadPass(entry, primitiveBudget, coarse) {
        const bytes = await page.invokeCommand("load_model_viewer_scene", {
            basePath: page.state.currentLibraryFolder,
            imagePath: String(entry.path).replace(/^\/+/, ""),
            primitiveBudget,
            coarse,
        });
        return L.parseViewerScene(bytes, tr);
    }

    async function openModelViewer(entry) {
        if (!isViewerModelEntry(entry)) return false;
        closeMenus();
        const wasOpen = isOpen();
        if (!wasOpen) v.returnFocus = doc.activeElement;
        v.entry = entry;
        v.upAxis = readUpAxes().get(entry.path) ?? "auto";
        v.displayMode = L.storedSetting(L.displayModeKey(entry.name ?? entry.path), page.readProfileSetting(L.displayModeKey(entry.name ?? entry.path)));
        v.lighting = L.storedSetting("modelViewerLighting", page.readProfileSetting("modelViewerLighting"));
        v.background = L.storedSetting("modelViewerBackground", page.readProfileSetting("modelViewerBackground"));
        const token = ++v.token;
        releaseRenderer();
        v.refining = false;
        v.firstFrameLogged = false;
        v.camera = L.resetCamera();
        resetViewLabels();
        $("fbxViewerTitle").textContent = entry.name ?? String(entry.path);
        refreshHelp();
        refreshLabels();
        refreshStats();
        $("fbxViewerKavraBtn").hidden = true;
        modal().classList.add("active");
        modal().setAttribute("aria-hidden", "false");
        doc.body.classList.add("fbx-viewer-open");
        refreshNavigation();
        setMessage(() => tr("3D-Geometrie wird geladen…", "Loading 3D geometry…"));
        if (!wasOpen) $("fbxViewerCloseBtn").focus();

        Promise.resolve(page.refreshCompanion?.()).then(() => {
            if (current(token, entry)) $("fbxViewerKavraBtn").hidden = !isKavraEditableEntry(entry, page.state.companionStatus);
        }, () => {});

        const full = budget();
        let renderer;
        try {
            const coarse = await loadPass(entry, L.coarseBudget(full), true);
            if (!current(token, entry)) return false;
            renderer = await buildSceneRenderer(canvas(), coarse, tr);
            if (!current(token, entry)) {
                renderer.release();
                return false;
            }
        } catch (error) {
            if (current(token, entry)) {
                const reason = errorText(error);
                setMessage(() => tr(`Diese 3D-Datei konnte nicht dargestellt werden: ${reason}`, `This 3D file could not be displayed: ${reason}`), true);
            }
            return false;
        }
        v.renderer = renderer;
        v.refining = L.shouldRefine(renderer.scene, full);
        refreshLabels();
        refreshStats();
        setMessage(null);
        resetModelView();
        canvas().focus();
        if (v.refining) refine(token, entry, full);
        return true;
    }

    async function refine(token, entry, full) {
        try {
            const detailed = await loadPass(entry, full, false);
            if (!current(token, entry)) return;
            const renderer = await buildSceneRenderer(canvas(), detailed, tr);
            if (!current(token, entry)) return renderer.release();
            const old = v.renderer;
            v.renderer = renderer;
            // Both share the canvas's context; the old one's objects go without clearing the new frame.
            old?.release();
        } catch (error) {
            console.warn("3D viewer detail pass failed:", errorText(error));
        }
        if (!current(token, entry)) return;
        v.refining = false;
        refreshLabels();
        refreshStats();
        requestModelFrame();
    }

    function closeModelViewer() {
        if (!isOpen()) return;
        closeMenus();
        modal().classList.remove("active");
        modal().setAttribute("aria-hidden", "true");
        v.token++;
        v.entry = null;
        v.refining = false;
        v.gesture = null;
        canvas()?.classList.remove("is-panning");
        doc.body.classList.remove("fbx-viewer-open");
        releaseRenderer();
        v.returnFocus?.focus?.();
        v.returnFocus = null;
    }

    function stepModelViewer(delta) {
        const { models, index } = navigation();
        if (index < 0) return;
        const next = models[index + delta];
        if (next) openModelViewer(next);
    }

    // ---- settings ----------------------------------------------------------------------------------

    function setDisplayMode(mode) {
        if (isLines() || !v.entry) return;
        v.displayMode = mode;
        page.writeProfileSetting(L.displayModeKey(v.entry.name ?? v.entry.path), mode);
        refreshLabels();
        requestModelFrame();
    }
    function setLighting(mode) {
        if (isLines()) return;
        v.lighting = mode;
        page.writeProfileSetting("modelViewerLighting", mode);
        refreshLabels();
        requestModelFrame();
    }
    function setBackground(mode) {
        v.background = mode;
        page.writeProfileSetting("modelViewerBackground", mode);
        refreshLabels();
        requestModelFrame();
    }
    function setUpAxis(choice) {
        if (!v.entry) return;
        const source = L.sourceAxisOf(scene());
        const map = L.setUpAxis(readUpAxes(), v.entry.path, choice, source);
        page.writeProfileSetting("modelViewerUpAxisByPath", L.upAxisMapText(map));
        v.upAxis = map.get(v.entry.path) ?? "auto";
        refreshLabels();
        requestModelFrame();
    }

    // ---- events ------------------------------------------------------------------------------------

    function onCanvasKey(event) {
        if (!v.renderer) return;
        const key = event.key;
        const act = {
            ArrowUp: () => rotated(L.keyPitch(v.camera, -1)),
            ArrowDown: () => rotated(L.keyPitch(v.camera, 1)),
            "+": () => { v.camera = L.keyZoom(v.camera, 0.9); requestModelFrame(); },
            "=": () => { v.camera = L.keyZoom(v.camera, 0.9); requestModelFrame(); },
            "-": () => { v.camera = L.keyZoom(v.camera, 1.1); requestModelFrame(); },
            _: () => { v.camera = L.keyZoom(v.camera, 1.1); requestModelFrame(); },
            0: () => resetModelView(),
            w: () => setDisplayMode(L.nextIn(L.DISPLAY_MODES, v.displayMode)),
            l: () => setLighting(L.nextIn(L.LIGHTING_MODES, v.lighting)),
            b: () => setBackground(L.nextIn(L.BACKGROUNDS, v.background)),
            u: () => setUpAxis(L.nextUpAxis(L.effectiveUpAxis(v.upAxis, L.sourceAxisOf(scene())))),
        }[key.length === 1 ? key.toLowerCase() : key];
        if (!act || event.metaKey || event.ctrlKey || event.altKey) return;
        event.preventDefault();
        act();
    }

    function onPageKey(event) {
        if (!isOpen() || event.metaKey || event.ctrlKey || event.altKey) return;
        if (event.key === "Escape") {
            if (!closeMenus(true)) closeModelViewer();
        } else if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
            if (controls().some((c) => c.menu && !c.menu.hidden)) return;
            stepModelViewer(event.key === "ArrowLeft" ? -1 : 1);
        } else return;
        event.preventDefault();
        event.stopImmediatePropagation();
    }

    function onMenuKey(event, menu) {
        const items = [...menu.querySelectorAll("button")];
        const at = items.indexOf(doc.activeElement);
        const to = { ArrowDown: at + 1, ArrowRight: at + 1, ArrowUp: at - 1, ArrowLeft: at - 1, Home: 0, End: items.length - 1 }[event.key];
        if (to === undefined) return;
        event.preventDefault();
        event.stopPropagation();
        items[(to + items.length) % items.length]?.focus();
    }

    function wire() {
        buildMenus();
        const c = canvas();
        $("fbxViewerCloseBtn").addEventListener("click", closeModelViewer);
        modal().addEventListener("click", (event) => {
            if (event.target === modal()) closeModelViewer();
        });
        $("fbxViewerPrevBtn").addEventListener("click", () => stepModelViewer(-1));
        $("fbxViewerNextBtn").addEventListener("click", () => stepModelViewer(1));
        $("fbxViewerResetBtn").addEventListener("click", resetModelView);
        $("fbxViewerOpenBtn").addEventListener("click", () => v.entry && page.external?.openExternally(v.entry));
        $("fbxViewerKavraBtn").addEventListener("click", () => v.entry && page.external?.openInKavraStudio(v.entry));
        $("fbxViewerDisplaySelect").addEventListener("change", (e) => setDisplayMode(e.target.value));
        $("fbxViewerLightingSelect").addEventListener("change", (e) => setLighting(e.target.value));
        $("fbxViewerBackgroundSelect").addEventListener("change", (e) => setBackground(e.target.value));
        $("fbxViewerUpAxisSelect").addEventListener("change", (e) => setUpAxis(e.target.value));
        $("fbxViewerProjectionSelect").addEventListener("change", (e) => {
            v.projection = e.target.value === "orthographic" ? "orthographic" : "perspective";
            requestModelFrame();
        });
        for (const control of controls()) {
            control.button?.addEventListener("click", () => {
                const opening = control.menu.hidden;
                closeMenus();
                if (!opening) return;
                control.menu.hidden = false;
                control.button.setAttribute("aria-expanded", "true");
                control.menu.querySelector("button")?.focus();
            });
            control.menu?.addEventListener("keydown", (event) => onMenuKey(event, control.menu));
            control.menu?.addEventListener("click", (event) => {
                const item = event.target.closest("button");
                if (!item) return;
                const preset = control.preset.items[Number(item.dataset.index)];
                v.camera = L.applyPreset(v.camera, preset);
                resetViewLabels();
                control.button.textContent = tr(...preset.label);
                item.classList.add("is-current");
                closeMenus(true);
                requestModelFrame();
            });
        }
        doc.addEventListener("pointerdown", (event) => {
            if (isOpen() && !event.target.closest?.(".fbx-viewer-view-control")) closeMenus();
        }, true);
        c.addEventListener("pointerdown", (event) => {
            if (!v.renderer || (event.button !== 0 && event.button !== 1)) return;
            if (event.button === 1) event.preventDefault();
            v.gesture = { id: event.pointerId, mode: event.button === 1 ? "pan" : "rotate", x: event.clientX, y: event.clientY };
            c.classList.toggle("is-panning", v.gesture.mode === "pan");
            c.setPointerCapture?.(event.pointerId);
        });
        c.addEventListener("pointermove", (event) => {
            const g = v.gesture;
            if (!g || g.id !== event.pointerId) return;
            const dx = event.clientX - g.x, dy = event.clientY - g.y;
            g.x = event.clientX;
            g.y = event.clientY;
            if (g.mode === "pan") {
                v.camera = L.dragPan(v.camera, dx, dy, c.clientHeight);
                requestModelFrame();
            } else rotated(L.dragRotate(v.camera, dx, dy));
        });
        const end = (event) => {
            if (v.gesture?.id !== event.pointerId) return;
            v.gesture = null;
            c.classList.remove("is-panning");
        };
        c.addEventListener("pointerup", end);
        c.addEventListener("pointercancel", end);
        c.addEventListener("auxclick", (event) => event.button === 1 && event.preventDefault());
        c.addEventListener("wheel", (event) => {
            event.preventDefault();
            if (!v.renderer) return;
            v.camera = L.wheelZoom(v.camera, event.deltaY);
            requestModelFrame();
        }, { passive: false });
        c.addEventListener("dblclick", () => v.renderer && resetModelView());
        c.addEventListener("keydown", onCanvasKey);
        doc.addEventListener("keydown", onPageKey, true);
        if (typeof ResizeObserver === "function") new ResizeObserver(() => requestModelFrame()).observe(c);
    }

    if (modal()) wire();
    const api = {
        open: openModelViewer,
        close: closeModelViewer,
        isOpen,
        isOpenOn: (entry) => isOpen() && v.entry != null && entry?.path === v.entry.path,
        focus: () => canvas()?.focus(),
        reset: resetModelView,
        step: stepModelViewer,
        requestModelFrame,
        camera: () => ({ ...v.camera }),
        // The view buttons keep the preset the user picked; only their language changes.
        relabel: () => {
            const picked = controls().map((c) => c.menu?.querySelector("button.is-current")?.dataset.index);
            buildMenus();
            controls().forEach((c, i) => {
                if (!c.button) return;
                const item = c.preset.items[Number(picked[i])];
                c.button.textContent = tr(...(item ? item.label : c.preset.label));
                if (item) c.menu.querySelector(`button[data-index="${picked[i]}"]`)?.classList.add("is-current");
            });
            if (!isOpen()) return;
            refreshHelp();
            refreshLabels();
            refreshStats();
            showMessage();
        },
    };
    return api;
}

const errorText = (error) => String(error?.message ?? error);

globalThis.KestrovaModelViewer = Object.freeze({ buildSceneRenderer, parseViewerScene: L.parseViewerScene, decodeBase64: L.decodeBase64, createModelViewer });
