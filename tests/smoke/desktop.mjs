// Helpers of the smoke tests: a private X server, the application under it, its output lines.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';

const buildDir = process.env.KESTROVA_BUILD_DIR;
export const appBinary = buildDir && path.join(buildDir, 'src/app/kestrova');
export const noBuild = !buildDir && 'KESTROVA_BUILD_DIR is not set';
export const hasXdotool = spawnSync('sh', ['-c', 'command -v xdotool'], { stdio: 'ignore' }).status === 0;

// One private X server and one temporary folder per suite; the fields are set once the suite started.
export function desktopSuite(prefix) {
    const suite = { display: null, dir: null };
    let xvfb = null;
    before(async () => {
        ({ xvfb, display: suite.display } = await startXvfb());
        suite.dir = await mkdtemp(path.join(tmpdir(), prefix));
    });
    after(async () => {
        xvfb?.kill('SIGTERM');
        if (suite.dir) await rm(suite.dir, { recursive: true, force: true });
    });
    return suite;
}

export function xdotool(display, args) {
    const r = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 20000 });
    return { ok: r.status === 0, out: (r.stdout ?? '').trim(), err: r.stderr ?? '' };
}

export function waitForLine(lines, child, pattern, timeoutMs) {
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no line matching ${pattern}:\n${lines.join('\n')}`)), timeoutMs);
        const check = () => {
            const hit = lines.find((l) => pattern.test(l));
            if (!hit) return;
            clearTimeout(timer);
            child.stdout.off('data', check);
            resolve(hit);
        };
        child.stdout.on('data', check);
        check();
    });
}

export function collect(child) {
    const lines = [];
    let rest = '';
    child.stdout.on('data', (chunk) => {
        rest += chunk.toString();
        const parts = rest.split('\n');
        rest = parts.pop();
        lines.push(...parts);
    });
    const errors = [];
    child.stderr.on('data', (chunk) => errors.push(chunk.toString()));
    return { lines, errors };
}

export async function startXvfb() {
    const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
        stdio: ['ignore', 'pipe', 'ignore'],
    });
    const display = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
        xvfb.stdout.once('data', (d) => {
            clearTimeout(timer);
            resolve(':' + d.toString().trim());
        });
        xvfb.once('exit', () => reject(new Error('Xvfb exited')));
    });
    return { xvfb, display };
}

// `extraEnv` adds to the environment, for example LANG for the web view's language.
export function launchApp(appBinary, display, configDir, cacheDir, extraEnv = {}) {
    return spawn(appBinary, ['--config-dir', configDir, '--cache-dir', cacheDir], {
        stdio: ['ignore', 'pipe', 'pipe'],
        env: {
            ...process.env,
            ...extraEnv,
            DISPLAY: display,
            ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
            NO_AT_BRIDGE: '1',
            GDK_BACKEND: 'x11',
        },
    });
}

export function exited(child) {
    return child.exitCode !== null ? Promise.resolve(child.exitCode) : new Promise((r) => child.once('exit', (code) => r(code)));
}

// A library whose folder was granted earlier: the profile's "library.json" with the folder's stored access
// token (canonical path, device and inode), as the app itself writes it after a folder pick.
export function writeLibraryGrant(configDir, folder) {
    const real = realpathSync(folder);
    const st = statSync(real, { bigint: true });
    const u64 = (v) => {
        const b = Buffer.alloc(8);
        b.writeBigUInt64LE(v);
        return b;
    };
    const token = Buffer.concat([Buffer.from('KSB'), Buffer.from([1]), u64(st.dev), u64(st.ino), Buffer.from(real)]).toString('base64');
    const profile = path.join(configDir, 'profiles', 'default');
    mkdirSync(profile, { recursive: true });
    const library = { folders: [real], securityScopedBookmarks: { [real]: token }, lastActive: real };
    writeFileSync(path.join(profile, 'library.json'), JSON.stringify(library, null, 2));
    return real;
}

// The whole screen as RGB bytes.
export function grabScreen(display, width = 1600, height = 1000) {
    const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-video_size', `${width}x${height}`, '-i', display,
        '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: width * height * 3 + 1024 });
    if (r.status !== 0 || r.stdout.length !== width * height * 3) throw new Error(`screen grab failed: ${r.stderr}`);
    return { width, height, data: r.stdout };
}

// The bounding box of the pixels that pass `test(r, g, b)`, with their count; null when there are none.
export function findPixels(screen, test) {
    let box = null;
    let count = 0;
    const { width, height, data } = screen;
    for (let y = 0; y < height; y += 2) {
        for (let x = 0; x < width; x += 2) {
            const i = (y * width + x) * 3;
            if (!test(data[i], data[i + 1], data[i + 2])) continue;
            count += 1;
            if (!box) box = { left: x, top: y, right: x, bottom: y };
            box.left = Math.min(box.left, x);
            box.top = Math.min(box.top, y);
            box.right = Math.max(box.right, x);
            box.bottom = Math.max(box.bottom, y);
        }
    }
    return box && { ...box, count, width: box.right - box.left, height: box.bottom - box.top };
}

// WebKit writes the page's console to standard error.
export async function waitForStderr(errors, pattern, timeoutMs) {
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) {
        const hit = errors.join('').split('\n').find((l) => pattern.test(l));
        if (hit) return hit;
        await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`no console line matching ${pattern}:\n${errors.join('')}`);
}
