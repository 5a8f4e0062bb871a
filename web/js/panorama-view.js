// The lightbox's panorama view. `classify` decides which photos open as panoramas: a full Photo Sphere
// (GPano, equirectangular) with its cropped area, a 2:1 picture as a sphere, a picture of at least 2.5:1 as
// a wide strip; it is pure, the inspector's report and the flat image's size come as arguments. `Renderer`
// draws the native side's upright preview with WebGL on demand (no animation loop), `View` owns the toolbar,
// the canvas and the requests; the flat image stays in the page underneath the whole time.

export const GPANO_NAMESPACE = "http://ns.google.com/photos/1.0/panorama/";

function gpanoValues(report) {
    const values = new Map();
    const rows = Array.isArray(report?.imageIoEntries) ? report.imageIoEntries : [];
    for (const row of rows) {
        if (row && row.namespace === GPANO_NAMESPACE && typeof row.name === "string") values.set(row.name, row.value);
    }
    return values;
}

const number = (value) => (value === undefined || value === null || value === "" ? NaN : Number(value));

function sphereFromGpano(values, width, height) {
    const [fw, fh, left, top, cw, ch] = [
        "FullPanoWidthPixels",
        "FullPanoHeightPixels",
        "CroppedAreaLeftPixels",
        "CroppedAreaTopPixels",
        "CroppedAreaImageWidthPixels",
        "CroppedAreaImageHeightPixels",
    ].map((name) => number(values.get(name)));
    // A partial or damaged sphere is never shown as a full one.
    const consistent =
        [fw, fh, left, top, cw, ch].every(Number.isFinite) &&
        fw > 0 &&
        fh > 0 &&
        cw > 0 &&
        ch > 0 &&
        Math.abs(fw / fh - 2) < 0.02 &&
        left >= 0 &&
        top >= 0 &&
        left + cw <= fw &&
        top + ch <= fh &&
        Math.abs(cw / ch / (width / height) - 1) < 0.02;
    if (!consistent) return null;
    const viewer = String(values.get("UsePanoramaViewer") ?? "").toLowerCase();
    return {
        mode: "sphere",
        automatic: viewer !== "false" && viewer !== "0",
        crop: [left / fw, top / fh, cw / fw, ch / fh],
        yaw: ((left + cw / 2) / fw - 0.5) * 2 * Math.PI,
        pitch: (0.5 - (top + ch / 2) / fh) * Math.PI,
    };
}

export function classify(report, width, height) {
    if (!(width > 0) || !(height > 0)) return null;
    const values = gpanoValues(report);
    if (values.get("ProjectionType") === "equirectangular") return sphereFromGpano(values, width, height);
    const ratio = width / height;
    const plain = { automatic: false, crop: [0, 0, 1, 1], yaw: 0, pitch: 0 };
    if (Math.abs(ratio - 2) < 0.04) return { mode: "sphere", ...plain };
    if (ratio >= 2.5) return { mode: "wide", ...plain };
    return null;
}

// ---- drawing ------------------------------------------------------------------------------------------------

const TEXTURE_SIDE = 4096;
const MAX_PITCH = (89 * Math.PI) / 180;
const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

const VERTEX_SHADER = `
attribute vec2 position;
varying vec2 p;
void main() {
    p = position;
    gl_Position = vec4(position, 0.0, 1.0);
}`;

// Sphere: a ray through the pixel, turned by pitch then yaw, read as longitude and latitude of the
// equirectangular picture inside its crop. Wide: a window sliding over the strip. Outside: dark grey.
const FRAGMENT_SHADER = `
precision highp float;
varying vec2 p;
uniform sampler2D picture;
uniform float aspect, ratio, yaw, pitch, scale, sphere;
uniform vec4 crop;
const float PI = 3.141592653589793;
void main() {
    vec2 uv;
    if (sphere > 0.5) {
        vec3 d = normalize(vec3(p.x * aspect * scale, p.y * scale, 1.0));
        d = vec3(d.x, d.y * cos(pitch) + d.z * sin(pitch), -d.y * sin(pitch) + d.z * cos(pitch));
        d = vec3(d.x * cos(yaw) + d.z * sin(yaw), d.y, -d.x * sin(yaw) + d.z * cos(yaw));
        uv = vec2(fract(0.5 + atan(d.x, d.z) / (2.0 * PI)), 0.5 - asin(clamp(d.y, -1.0, 1.0)) / PI);
        uv = (uv - crop.xy) / crop.zw;
    } else {
        uv = vec2(0.5 + yaw + p.x * aspect * scale / (2.0 * ratio), 0.5 + pitch - p.y * scale * 0.5);
    }
    if (uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0) gl_FragColor = vec4(0.09, 0.09, 0.09, 1.0);
    else gl_FragColor = texture2D(picture, uv);
}`;

const QUAD = new Float32Array([-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1]);

export class Renderer {
    constructor(canvas, image, specification) {
        this.canvas = canvas;
        this.specification = specification;
        const width = image.naturalWidth || image.width;
        const height = image.naturalHeight || image.height;
        this.ratio = width / height;
        this.yaw = 0;
        this.pitch = 0;
        this.fov = 75;
        this.scale = 1;
        const gl = canvas.getContext("webgl", { alpha: false, antialias: false, depth: false, preserveDrawingBuffer: false });
        if (!gl) throw new Error("WebGL unavailable");
        this.gl = gl;
        try {
            this.#build(image, width, height);
        } catch (error) {
            this.#release();
            throw error;
        }
        this.reset();
    }

    #shader(type, source) {
        const gl = this.gl;
        const shader = gl.createShader(type);
        (this.shaders ??= []).push(shader);
        gl.shaderSource(shader, source);
        gl.compileShader(shader);
        if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error("Shader unavailable");
        return shader;
    }

    #build(image, width, height) {
        const gl = this.gl;
        const vertex = this.#shader(gl.VERTEX_SHADER, VERTEX_SHADER);
        const fragment = this.#shader(gl.FRAGMENT_SHADER, FRAGMENT_SHADER);
        this.program = gl.createProgram();
        gl.attachShader(this.program, vertex);
        gl.attachShader(this.program, fragment);
        gl.linkProgram(this.program);
        if (!gl.getProgramParameter(this.program, gl.LINK_STATUS)) throw new Error("Program unavailable");
        gl.useProgram(this.program);

        this.buffer = gl.createBuffer();
        gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
        gl.bufferData(gl.ARRAY_BUFFER, QUAD, gl.STATIC_DRAW);
        const position = gl.getAttribLocation(this.program, "position");
        gl.enableVertexAttribArray(position);
        gl.vertexAttribPointer(position, 2, gl.FLOAT, false, 0, 0);

        // Larger pictures than the device takes are scaled down first, never cut.
        const side = Math.min(TEXTURE_SIDE, gl.getParameter(gl.MAX_TEXTURE_SIZE) || TEXTURE_SIDE);
        let source = image;
        if (Math.max(width, height) > side) {
            const factor = side / Math.max(width, height);
            source = this.canvas.ownerDocument.createElement("canvas");
            source.width = Math.max(1, Math.round(width * factor));
            source.height = Math.max(1, Math.round(height * factor));
            source.getContext("2d").drawImage(image, 0, 0, source.width, source.height);
        }
        this.texture = gl.createTexture();
        gl.bindTexture(gl.TEXTURE_2D, this.texture);
        gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source);
        if (gl.getError() !== gl.NO_ERROR) throw new Error("Texture unavailable");
        this.uniforms = Object.fromEntries(
            ["picture", "aspect", "ratio", "yaw", "pitch", "scale", "sphere", "crop"].map((name) => [name, gl.getUniformLocation(this.program, name)]),
        );
    }

    #release() {
        const gl = this.gl;
        if (!gl) return;
        if (this.texture) gl.deleteTexture(this.texture);
        if (this.buffer) gl.deleteBuffer(this.buffer);
        if (this.program) gl.deleteProgram(this.program);
        for (const shader of this.shaders ?? []) gl.deleteShader(shader);
        this.texture = this.buffer = this.program = null;
        this.shaders = [];
        this.gl = null;
        // Frees the context's memory now instead of whenever the collector finds the canvas.
        gl.getExtension("WEBGL_lose_context")?.loseContext();
    }

    get sphere() {
        return this.specification?.mode === "sphere";
    }

    reset() {
        this.yaw = Number(this.specification?.yaw) || 0;
        this.pitch = Number(this.specification?.pitch) || 0;
        this.fov = 75;
        this.scale = 1;
        this.draw();
    }

    move(dx, dy) {
        const height = Math.max(1, this.canvas.clientHeight);
        if (this.sphere) {
            const fov = (this.fov * Math.PI) / 180;
            this.yaw = (this.yaw - (dx * fov) / height) % (2 * Math.PI);
            this.pitch = clamp(this.pitch + (dy * fov) / height, -MAX_PITCH, MAX_PITCH);
        } else {
            this.yaw -= (dx / height) * (this.scale / this.ratio);
            this.pitch -= (dy / height) * this.scale;
        }
        this.draw();
    }

    zoom(delta) {
        const factor = Math.exp(delta * 0.001);
        this.fov = clamp(this.fov * factor, 30, 110);
        this.scale = clamp(this.scale * factor, 0.15, 1);
        this.draw();
    }

    draw() {
        const gl = this.gl;
        const canvas = this.canvas;
        if (!gl || gl.isContextLost() || !(canvas.clientWidth > 0) || !(canvas.clientHeight > 0)) return;
        const win = canvas.ownerDocument.defaultView;
        const density = Math.min(win?.devicePixelRatio || 1, 2, TEXTURE_SIDE / Math.max(canvas.clientWidth, canvas.clientHeight));
        const width = Math.round(canvas.clientWidth * density);
        const height = Math.round(canvas.clientHeight * density);
        if (canvas.width !== width) canvas.width = width;
        if (canvas.height !== height) canvas.height = height;
        const aspect = canvas.clientWidth / canvas.clientHeight;
        if (!this.sphere) {
            const yawLimit = Math.max(0, 0.5 - (aspect * this.scale) / this.ratio / 2);
            const pitchLimit = 0.5 - this.scale / 2;
            this.yaw = clamp(this.yaw, -yawLimit, yawLimit);
            this.pitch = clamp(this.pitch, -pitchLimit, pitchLimit);
        }
        const u = this.uniforms;
        const crop = this.specification?.crop ?? [0, 0, 1, 1];
        gl.viewport(0, 0, width, height);
        gl.useProgram(this.program);
        gl.uniform1i(u.picture, 0);
        gl.uniform1f(u.aspect, aspect);
        gl.uniform1f(u.ratio, this.ratio);
        gl.uniform1f(u.yaw, this.yaw);
        gl.uniform1f(u.pitch, this.pitch);
        gl.uniform1f(u.scale, this.sphere ? Math.tan((this.fov * Math.PI) / 360) : this.scale);
        gl.uniform1f(u.sphere, this.sphere ? 1 : 0);
        gl.uniform4f(u.crop, crop[0], crop[1], crop[2], crop[3]);
        gl.drawArrays(gl.TRIANGLES, 0, 6);
    }

    dispose() {
        const gl = this.gl;
        if (gl && !gl.isContextLost()) {
            gl.clearColor(0, 0, 0, 0);
            gl.clear(gl.COLOR_BUFFER_BIT);
        }
        this.#release();
    }
}

// ---- the view in the lightbox ------------------------------------------------------------------------------

const TEXTS = {
    cancel: ["Abbrechen", "Cancel"],
    exit: ["Panorama verlassen · Esc", "Exit panorama · Esc"],
    wide: ["Panorama erkunden", "Explore panorama"],
    sphere: ["360° ansehen", "View in 360°"],
    exitTitle: ["Zur normalen Bildansicht mit Vor und Zurück wechseln", "Return to the normal photo view with previous and next navigation"],
    home: ["Blick zurücksetzen", "Reset view"],
    loading: ["Panorama wird geladen…", "Loading panorama…"],
    active: ["Ziehen: umschauen · Scrollen: zoomen", "Drag to look around · Scroll to zoom"],
    canvas: ["Panorama: mit Ziehen oder Pfeiltasten umschauen, mit Plus und Minus zoomen", "Panorama: drag or use arrow keys to look around; plus and minus to zoom"],
    unavailable: ["Panoramaansicht nicht verfügbar. Das flache Bild bleibt sichtbar.", "Panorama view unavailable. The flat image remains visible."],
};

const PANORAMA_PATH = /\.(jpe?g|png)$/i;
const KEY_MOVES = { ArrowLeft: [40, 0], ArrowRight: [-40, 0], ArrowUp: [0, 40], ArrowDown: [0, -40] };
const WHEEL_UNITS = [1, 16, 400];

function loadPicture(doc, url) {
    return new Promise((resolve, reject) => {
        if (typeof url !== "string" || !url) {
            reject(new Error("no preview"));
            return;
        }
        const image = new (doc.defaultView.Image)();
        image.decoding = "async";
        image.onload = () => resolve(image);
        image.onerror = () => reject(new Error("preview not loadable"));
        image.src = url;
    });
}

export class View {
    constructor(host, { invoke, tr, onActive } = {}) {
        this.host = host;
        this.invoke = invoke;
        this.tr = tr ?? ((de) => de);
        this.onActive = onActive;
        this.item = null;
        this.root = "";
        this.specification = null;
        this.inspected = false;
        this.loading = false;
        this.failed = false;
        this.renderer = null;
        this.canvas = null;
        this.drag = null;
        this.revision = 0;
        this.request = 0;

        const doc = host.ownerDocument;
        const button = (className) => {
            const el = doc.createElement("button");
            el.type = "button";
            el.className = className;
            return el;
        };
        this.toolbar = doc.createElement("div");
        this.toolbar.className = "panorama-toolbar";
        this.toolbar.hidden = true;
        this.toggle = button("panorama-toggle");
        this.home = button("panorama-home");
        this.home.hidden = true;
        this.message = doc.createElement("span");
        this.message.className = "panorama-message";
        this.message.setAttribute("role", "status");
        this.toolbar.append(this.toggle, this.home, this.message);
        host.append(this.toolbar);
        for (const type of ["click", "pointerdown", "wheel"]) this.toolbar.addEventListener(type, (event) => event.stopPropagation());
        this.toggle.addEventListener("click", () => {
            if (this.loading || this.renderer) this.exit();
            else this.open();
        });
        this.home.addEventListener("click", () => this.renderer?.reset());
        const Observer = doc.defaultView?.ResizeObserver;
        if (typeof Observer === "function") new Observer(() => this.renderer?.draw()).observe(host);
        this.translate();
    }

    #text(key) {
        return this.tr(...TEXTS[key]);
    }

    translate() {
        const active = Boolean(this.renderer);
        const busy = this.loading || active;
        this.toggle.textContent = this.loading
            ? this.#text("cancel")
            : active
              ? this.#text("exit")
              : this.#text(this.specification?.mode === "wide" ? "wide" : "sphere");
        this.toggle.title = active ? this.#text("exitTitle") : "";
        this.toggle.setAttribute("aria-pressed", String(active));
        if (busy) this.toggle.setAttribute("aria-keyshortcuts", "Escape");
        else this.toggle.removeAttribute("aria-keyshortcuts");
        this.home.textContent = this.#text("home");
        this.home.hidden = !active;
        this.message.textContent = this.loading
            ? this.#text("loading")
            : active
              ? this.#text("active")
              : this.failed
                ? this.#text("unavailable")
                : "";
        this.canvas?.setAttribute("aria-label", this.#text("canvas"));
    }

    reset() {
        this.revision += 1;
        this.flat();
        this.item = null;
        this.root = "";
        this.specification = null;
        this.inspected = false;
        this.failed = false;
        this.toolbar.hidden = true;
        this.translate();
    }

    setImage(item, root) {
        this.reset();
        this.item = item ?? null;
        this.root = root ?? "";
    }

    async inspect(width, height) {
        if (this.inspected || !this.item || !PANORAMA_PATH.test(String(this.item.path ?? ""))) return;
        this.inspected = true;
        const revision = this.revision;
        let report;
        try {
            report = await this.invoke("inspect_image_metadata", { basePath: this.root, imagePath: this.item.path });
        } catch {
            // Without the report the size rules still apply.
            report = undefined;
        }
        if (revision !== this.revision) return;
        const specification = classify(report, width, height);
        if (!specification) return;
        this.specification = specification;
        this.toolbar.hidden = false;
        this.translate();
        if (specification.automatic) this.open();
    }

    async open() {
        if (!this.specification || !this.item || this.loading || this.renderer) return;
        const request = ++this.request;
        const revision = this.revision;
        const current = () => request === this.request && revision === this.revision;
        this.loading = true;
        this.failed = false;
        this.translate();
        let canvas = null;
        try {
            const preview = await this.invoke("load_panorama_preview", { basePath: this.root, imagePath: this.item.path });
            if (!current()) return;
            const doc = this.host.ownerDocument;
            const image = await loadPicture(doc, preview?.dataUrl);
            if (!current()) return;
            canvas = doc.createElement("canvas");
            canvas.className = "panorama-canvas";
            canvas.tabIndex = 0;
            canvas.setAttribute("aria-label", this.#text("canvas"));
            this.host.append(canvas);
            const renderer = new Renderer(canvas, image, this.specification);
            this.canvas = canvas;
            this.renderer = renderer;
            this.loading = false;
            this.host.classList.add("panorama-active");
            this.onActive?.(true);
            this.bindCanvas(canvas);
            this.translate();
            renderer.draw();
        } catch {
            if (this.canvas !== canvas) canvas?.remove();
            if (!current()) return;
            this.flat();
            this.failed = true;
            this.translate();
        }
    }

    #endDrag() {
        const drag = this.drag;
        this.drag = null;
        if (!drag) return;
        try {
            drag.canvas.releasePointerCapture(drag.id);
        } catch {}
    }

    flat() {
        this.request += 1;
        this.loading = false;
        this.#endDrag();
        const renderer = this.renderer;
        const canvas = this.canvas;
        this.renderer = null;
        this.canvas = null;
        renderer?.dispose();
        canvas?.remove();
        this.host.classList.remove("panorama-active");
        this.onActive?.(false);
        this.translate();
    }

    exit() {
        if (!this.loading && !this.renderer) return false;
        this.failed = false;
        this.flat();
        this.toggle.focus();
        return true;
    }

    bindCanvas(canvas) {
        const ours = () => this.canvas === canvas && this.renderer;
        canvas.addEventListener("click", (event) => event.stopPropagation());
        canvas.addEventListener(
            "wheel",
            (event) => {
                event.preventDefault();
                event.stopPropagation();
                if (!ours()) return;
                const delta = clamp(event.deltaY * (WHEEL_UNITS[event.deltaMode] ?? 1), -200, 200);
                this.renderer.zoom(delta);
            },
            { passive: false },
        );
        canvas.addEventListener("pointerdown", (event) => {
            event.stopPropagation();
            if (event.button !== 0 || !ours()) return;
            canvas.focus();
            this.drag = { canvas, id: event.pointerId, x: event.clientX, y: event.clientY };
            try {
                canvas.setPointerCapture(event.pointerId);
            } catch {}
        });
        canvas.addEventListener("pointermove", (event) => {
            const drag = this.drag;
            if (!drag || drag.id !== event.pointerId || !ours()) return;
            const dx = event.clientX - drag.x;
            const dy = event.clientY - drag.y;
            drag.x = event.clientX;
            drag.y = event.clientY;
            this.renderer.move(dx, dy);
        });
        const end = (event) => {
            if (this.drag?.id === event.pointerId) this.#endDrag();
        };
        for (const type of ["pointerup", "pointercancel", "lostpointercapture"]) canvas.addEventListener(type, end);
        canvas.addEventListener("keydown", (event) => {
            if (!ours()) return;
            const renderer = this.renderer;
            let action = null;
            if (KEY_MOVES[event.key]) action = () => renderer.move(...KEY_MOVES[event.key]);
            else if (event.key === "+" || event.key === "=") action = () => renderer.zoom(-100);
            else if (event.key === "-") action = () => renderer.zoom(100);
            else if (event.key === "Home") action = () => renderer.reset();
            if (!action) return;
            event.preventDefault();
            event.stopPropagation();
            action();
        });
        canvas.addEventListener("webglcontextlost", (event) => {
            event.preventDefault();
            if (this.canvas !== canvas) return;
            this.flat();
            this.failed = true;
            this.translate();
        });
    }
}

if (typeof window !== "undefined") {
    window.KestrovaPanorama = Object.assign(window.KestrovaPanorama ?? {}, { classify, Renderer, View });
}
