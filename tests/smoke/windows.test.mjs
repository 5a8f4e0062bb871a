// The real application under Xvfb: Ctrl+N in the main window opens a second gallery window labelled
// "gallery-1" whose page loads (the shell logs each page title with its window label).
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';
import { appBinary, collect, desktopSuite, exited, hasXdotool, launchApp, noBuild, waitForLine, xdotool } from './desktop.mjs';

describe('gallery windows under Xvfb', { skip: noBuild || (!hasXdotool && 'xdotool is not installed') }, () => {
    const x = desktopSuite('kestrova-windows-');

    test('Ctrl+N opens a second window with its own label', async () => {
        const app = launchApp(appBinary, x.display, path.join(x.dir, 'config'), path.join(x.dir, 'cache'));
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
