// Draws the page's theme textures, logos and window icons as small PNG files under web/.
// Run: node tools/make-page-images.mjs   (deterministic: the same files every run)
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});

function crc32(bytes) {
    let c = 0xffffffff;
    for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
}

// pixels: function (x, y) -> [r, g, b] or [r, g, b, a]
export function encodePng(width, height, channels, pixels) {
    const row = width * channels + 1;
    const raw = Buffer.alloc(row * height);
    for (let y = 0; y < height; y++) {
        raw[y * row] = 0;
        for (let x = 0; x < width; x++) {
            const px = pixels(x, y);
            for (let c = 0; c < channels; c++) raw[y * row + 1 + x * channels + c] = Math.max(0, Math.min(255, Math.round(px[c])));
        }
    }
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(width, 0);
    ihdr.writeUInt32BE(height, 4);
    ihdr[8] = 8;
    ihdr[9] = channels === 4 ? 6 : 2;
    const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    return Buffer.concat([signature, chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw, { level: 9 })), chunk("IEND", Buffer.alloc(0))]);
}

function rng(seed) {
    let s = seed >>> 0;
    return () => {
        s = (s * 1664525 + 1013904223) >>> 0;
        return s / 2 ** 32;
    };
}

// Tileable value noise on a grid of `cells`, smoothed; quantised so the textures compress well.
function valueNoise(size, cells, seed) {
    const rand = rng(seed);
    const grid = Array.from({ length: cells * cells }, rand);
    const at = (i, j) => grid[((j + cells) % cells) * cells + ((i + cells) % cells)];
    const smooth = (t) => t * t * (3 - 2 * t);
    return (x, y) => {
        const fx = (x / size) * cells;
        const fy = (y / size) * cells;
        const i = Math.floor(fx);
        const j = Math.floor(fy);
        const u = smooth(fx - i);
        const v = smooth(fy - j);
        const top = at(i, j) * (1 - u) + at(i + 1, j) * u;
        const bottom = at(i, j + 1) * (1 - u) + at(i + 1, j + 1) * u;
        return top * (1 - v) + bottom * v;
    };
}

function fractal(size, seed) {
    const layers = [4, 8, 16].map((cells, k) => valueNoise(size, cells, seed + k * 97));
    return (x, y) => (layers[0](x, y) * 4 + layers[1](x, y) * 2 + layers[2](x, y)) / 7;
}

const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const quant = (t, steps = 24) => Math.round(t * steps) / steps;

const SIZE = 128;

const textures = {
    "theme-moos-holz.png": () => {
        const n = fractal(SIZE, 11);
        return (x, y) => {
            const grain = quant(0.5 + 0.5 * Math.sin((x / SIZE) * Math.PI * 12 + n(x, y) * 6));
            const wood = mix([74, 60, 40], [112, 92, 62], grain);
            const moss = mix([92, 118, 52], [138, 160, 78], quant(n(y, x)));
            return mix(wood, moss, quant(Math.max(0, n(x, y) * 1.6 - 0.55)));
        };
    },
    "theme-holz-modern.png": () => {
        const n = fractal(SIZE, 23);
        return (x, y) => mix([72, 45, 30], [140, 96, 62], quant(0.5 + 0.5 * Math.sin((y / SIZE) * Math.PI * 10 + n(x, y) * 5)));
    },
    "theme-pluesh.png": () => {
        const n = fractal(SIZE, 37);
        return (x, y) => mix([188, 127, 149], [236, 192, 206], quant(n(x, y), 16));
    },
    "theme-marble-light-kestrova-v2.png": () => {
        const n = fractal(SIZE, 41);
        return (x, y) => {
            const vein = Math.abs(Math.sin(((x + y) / SIZE) * Math.PI * 3 + n(x, y) * 7));
            return mix([200, 192, 182], [251, 250, 248], quant(Math.pow(vein, 0.25)));
        };
    },
    "theme-rainforest-kestrova-v2.png": () => {
        const n = fractal(SIZE, 53);
        const leaves = valueNoise(SIZE, 16, 59);
        return (x, y) => {
            const base = mix([23, 63, 52], [109, 120, 82], quant(n(x, y)));
            return mix(base, [150, 170, 110], quant(Math.max(0, leaves(x, y) - 0.7) * 2.5, 8));
        };
    },
};

// The mark: a ring with a kestrel-like chevron, on transparent ground.
function logo(size, ring, mark) {
    const c = size / 2;
    return (x, y) => {
        const dx = x + 0.5 - c;
        const dy = y + 0.5 - c;
        const r = Math.hypot(dx, dy) / c;
        const inChevron = Math.abs(dy + Math.abs(dx) * 0.7 - c * 0.05) < c * 0.12 && Math.abs(dx) < c * 0.55;
        if (r <= 0.92 && inChevron) return [...mark, 255];
        if (r <= 0.92) return [...ring, 255];
        const edge = Math.max(0, Math.min(1, (1 - r) * c * 0.5 + 0.5));
        return r <= 1 ? [...ring, 255 * edge] : [0, 0, 0, 0];
    };
}

const OCHRE = [178, 122, 52];
const CREAM = [250, 244, 232];
const MONO = [58, 58, 62];
const WHITE = [245, 245, 247];

const images = {
    "app-icon.png": [256, logo(256, OCHRE, CREAM)],
    "assets/app-icon-mono.png": [96, logo(96, MONO, WHITE)],
    "assets/app-icon-mono-32.png": [32, logo(32, MONO, WHITE)],
    "assets/kestrova-logo-ochre.png": [128, logo(128, OCHRE, CREAM)],
    "assets/kestrova-logo-mono.png": [128, logo(128, MONO, WHITE)],
};

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    const web = new URL("../web/", import.meta.url);
    for (const [name, make] of Object.entries(textures)) {
        writeFileSync(new URL(`assets/${name}`, web), encodePng(SIZE, SIZE, 3, make()));
    }
    for (const [name, [size, pixels]] of Object.entries(images)) {
        writeFileSync(new URL(name, web), encodePng(size, size, 4, pixels));
    }
}
