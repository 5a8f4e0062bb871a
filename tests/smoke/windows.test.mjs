// The real application under Xvfb: Ctrl+N in the main window opens a second gallery window labelled
// "gallery-1" whose page loads (the shell logs each page title with its window label).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { collect, exited, launchApp, startXvfb, waitForLine } from './desktop.mjs';

const buildDir = process.env.KESTROVA_BUILD_DIR;
const appBinary = buildDir && path.join(buildDir, 'src/app/kestrova');
const hasXdotool = spawnSync('sh', ['-c', 'command -v xdotool'], { stdio: 'ignore' }).status === 0;

function xdotool(display, args) {
    const r = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 20000 });
    return { ok: r.status === 0, out: (r.stdout ?? '').trim(), err: r.stderr ?? '' };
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
        const app = launchApp(appBinary, x.display, path.join(dir, 'config'), path.join(dir, 'cache'));
        const { lines, errors } = collect(app);
        try {
            await waitForLine(lines, app, /Seite main: /, 60000);
            const found = xdotool(x.display, ['search', '--sync', '--onlyvisible', '--pid', String(app.pid)]);
            assert.ok(found.ok && found.out, `main window not found: ${found.err}`);
            const win = found.out.split('\n')[0];
            // No window manager runs under Xvfb: give the window the input focus directly, then type.
            assert.ok(xdotool(x.display, ['windowfocus', '--sync', win]).ok);
            assert.ok(xdotool(x.display, ['key', '--clearmodifiers', 'ctrl+n']).ok);
            await waitForLine(lines, app, /Seite gallery-1: /, 60000);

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
