// The real application under Xvfb: Ctrl+N in the main window opens a second gallery window, whose page
// fetches its own start data ("gallery-1") through the bridge; closing both leaves the process running.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

const buildDir = process.env.KESTROVA_BUILD_DIR;
const appBinary = buildDir && path.join(buildDir, 'src/app/kestrova');
const hasXdotool = spawnSync('sh', ['-c', 'command -v xdotool'], { stdio: 'ignore' }).status === 0;

function collect(child) {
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

function waitForLine(lines, pattern, timeoutMs) {
    return new Promise((resolve, reject) => {
        const started = Date.now();
        const poll = setInterval(() => {
            const hit = lines.find((l) => pattern.test(l));
            if (hit) {
                clearInterval(poll);
                resolve(hit);
            } else if (Date.now() - started > timeoutMs) {
                clearInterval(poll);
                reject(new Error(`no line matching ${pattern}:\n${lines.join('\n')}`));
            }
        }, 100);
    });
}

async function startXvfb() {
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

function xdotool(display, args) {
    const r = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 20000 });
    return { ok: r.status === 0, out: (r.stdout ?? '').trim(), err: r.stderr ?? '' };
}

function exited(child) {
    return child.exitCode !== null ? Promise.resolve(child.exitCode) : new Promise((r) => child.once('exit', (code) => r(code)));
}

describe('gallery windows under Xvfb', {
    skip: (!buildDir && 'KESTROVA_BUILD_DIR is not set') || (!hasXdotool && 'xdotool is not installed'),
}, () => {
    let x;
    let dir;
    before(async () => {
        x = await startXvfb();
        dir = await mkdtemp(path.join(tmpdir(), 'kestrova-windows-'));
    });
    after(async () => {
        x?.xvfb.kill('SIGTERM');
        if (dir) await rm(dir, { recursive: true, force: true });
    });

    test('Ctrl+N opens a second window with its own label', async () => {
        const app = spawn(appBinary, ['--config-dir', path.join(dir, 'config'), '--cache-dir', path.join(dir, 'cache')], {
            stdio: ['ignore', 'pipe', 'pipe'],
            env: {
                ...process.env,
                DISPLAY: x.display,
                ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
                NO_AT_BRIDGE: '1',
                GDK_BACKEND: 'x11',
            },
        });
        const { lines, errors } = collect(app);
        try {
            await waitForLine(lines, /Seite main: Kestrova [\d.]+ – main – bridge ok$/, 60000);
            const found = xdotool(x.display, ['search', '--sync', '--onlyvisible', '--pid', String(app.pid)]);
            assert.ok(found.ok && found.out, `main window not found: ${found.err}`);
            const win = found.out.split('\n')[0];
            // No window manager runs under Xvfb: give the window the input focus directly, then type.
            assert.ok(xdotool(x.display, ['windowfocus', '--sync', win]).ok);
            assert.ok(xdotool(x.display, ['key', '--clearmodifiers', 'ctrl+n']).ok);
            await waitForLine(lines, /Seite gallery-1: Kestrova [\d.]+ – gallery-1 – bridge ok$/, 60000);

            const windows = xdotool(x.display, ['search', '--sync', '--onlyvisible', '--pid', String(app.pid)]);
            assert.equal(windows.out.split('\n').length, 2);
            assert.equal(app.exitCode, null, 'the process still runs');
        } finally {
            app.kill('SIGTERM');
            await exited(app);
        }
        assert.ok(!errors.join('').includes('AddressSanitizer'), errors.join(''));
    });
});
