// The real application under Xvfb: it starts, shows the embedded page (the shell logs the page's title),
// the page's start-up line proves a command answered, and a screenshot is taken into a temporary folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm, stat, writeFile, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { collect, exited, launchApp, startXvfb, waitForLine, waitForStderr } from './desktop.mjs';

const buildDir = process.env.KESTROVA_BUILD_DIR;
const appBinary = buildDir && path.join(buildDir, 'src/app/kestrova');
const launch = (display, configDir, cacheDir) => launchApp(appBinary, display, configDir, cacheDir);

describe('desktop application under Xvfb', { skip: !buildDir && 'KESTROVA_BUILD_DIR is not set' }, () => {
    let x;
    let dir;
    before(async () => {
        x = await startXvfb();
        dir = await mkdtemp(path.join(tmpdir(), 'kestrova-smoke-'));
    });
    after(async () => {
        x?.xvfb.kill('SIGTERM');
        if (dir) await rm(dir, { recursive: true, force: true });
    });

    test('starts, shows the page, answers a command and can be photographed', async () => {
        const app = launch(x.display, path.join(dir, 'config'), path.join(dir, 'cache'));
        const { lines, errors } = collect(app);
        try {
            await waitForLine(lines, app, /Seite main: Kestrova – DoveRizoriv$/, 60000);
            // The start-up line carries the build's revision only when get_app_build_info answered.
            await waitForStderr(errors, /Kestrova v6\.0\.3 \(\d+\) · [0-9a-f]{8}\*? gestartet/, 30000);
            const shot = path.join(dir, 'main-window.png');
            const grab = spawn('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-video_size', '1600x1000',
                '-i', x.display, '-frames:v', '1', '-y', shot], { stdio: 'ignore' });
            assert.equal(await exited(grab), 0);
            assert.ok((await stat(shot)).size > 1000, 'screenshot has content');
            assert.equal((await stat(path.join(dir, 'cache/profiles'))).isDirectory(), true);
        } finally {
            app.kill('SIGTERM');
            await exited(app);
        }
        assert.ok(!errors.join('').includes('AddressSanitizer'), errors.join(''));
    });

    test('a cache whose "profiles" is a plain file ends start-up with the setup error', async () => {
        const cache = path.join(dir, 'broken-cache');
        await mkdir(cache, { recursive: true });
        await writeFile(path.join(cache, 'profiles'), 'not a folder');
        const app = launch(x.display, path.join(dir, 'broken-config'), cache);
        const { errors } = collect(app);
        const code = await Promise.race([exited(app), new Promise((r) => setTimeout(() => r('running'), 60000))]);
        if (code === 'running') app.kill('SIGKILL');
        assert.notEqual(code, 0);
        assert.notEqual(code, 'running');
        assert.match(errors.join(''), /Einrichtung ist fehlgeschlagen: .*profiles/);
    });
});
