// The real application under Xvfb: it starts, shows the embedded page (the shell logs the page's title),
// the page's start-up line proves a command answered, and a screenshot is taken into a temporary folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { stat, writeFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { appBinary, collect, desktopSuite, exited, launchApp, noBuild, waitForLine, waitForStderr } from './desktop.mjs';

const launch = (display, configDir, cacheDir) => launchApp(appBinary, display, configDir, cacheDir);

describe('desktop application under Xvfb', { skip: noBuild }, () => {
    const x = desktopSuite('kestrova-smoke-');
    const dir = (...parts) => path.join(x.dir, ...parts);

    test('starts, shows the page, answers a command and can be photographed', async () => {
        const app = launch(x.display, dir('config'), dir('cache'));
        const { lines, errors } = collect(app);
        try {
            await waitForLine(lines, app, /Seite main: Kestrova – DoveRizoriv$/, 60000);
            // The start-up line carries the build's revision only when get_app_build_info answered.
            await waitForStderr(errors, /Kestrova v6\.0\.3 \(\d+\) · [0-9a-f]{8}\*? gestartet/, 30000);
            const shot = dir('main-window.png');
            const grab = spawn('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-video_size', '1600x1000',
                '-i', x.display, '-frames:v', '1', '-y', shot], { stdio: 'ignore' });
            assert.equal(await exited(grab), 0);
            assert.ok((await stat(shot)).size > 1000, 'screenshot has content');
            assert.equal((await stat(dir('cache/profiles'))).isDirectory(), true);
        } finally {
            app.kill('SIGTERM');
            await exited(app);
        }
        assert.ok(!errors.join('').includes('AddressSanitizer'), errors.join(''));
    });

    test('a cache whose "profiles" is a plain file ends start-up with the setup error', async () => {
        const cache = dir('broken-cache');
        await mkdir(cache, { recursive: true });
        await writeFile(path.join(cache, 'profiles'), 'not a folder');
        const app = launch(x.display, dir('broken-config'), cache);
        const { errors } = collect(app);
        const code = await Promise.race([exited(app), new Promise((r) => setTimeout(() => r('running'), 60000))]);
        if (code === 'running') app.kill('SIGKILL');
        assert.notEqual(code, 0);
        assert.notEqual(code, 'running');
        assert.match(errors.join(''), /Einrichtung ist fehlgeschlagen: .*profiles/);
    });
});
