import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHost } from './harness.mjs';

describe('command bridge through the test host', () => {
    let host;
    before(async () => {
        host = await startHost();
    });
    after(async () => {
        await host?.close();
    });

    test('JSON answers, null, and error strings arrive unchanged', async () => {
        const main = await host.page('main');
        assert.deepEqual(await host.invoke(main, 'get_window_bootstrap', { label: 'gallery-9' }), {
            ok: true,
            value: { label: 'main', initialFolder: null, autoOpenLastActive: true },
        });
        const cases = [
            ['Get_Window_Bootstrap', {}, 'Command Get_Window_Bootstrap not found'],
            ['get_window_bootstrap ', {}, 'Command get_window_bootstrap  not found'],
            ['record_gallery_visible', { files: 'x', scanMs: 1 },
                'invalid args `files` for command `record_gallery_visible`: invalid type: string "x", expected u64'],
            ['record_gallery_visible', { files: 1, scanMs: 1, renderMs: 2 },
                'invalid args `visibleMs` for command `record_gallery_visible`: command record_gallery_visible missing required key visibleMs'],
        ];
        for (const [command, args, error] of cases)
            assert.deepEqual(await host.invoke(main, command, args), { ok: false, error, type: 'string' }, command);

        const recorded = await host.invoke(main, 'record_gallery_visible',
            { files: 0, scanMs: 1.4, renderMs: 2.6, visibleMs: 3, extra: true });
        assert.deepEqual(recorded, { ok: true, value: null });
        await host.waitForOutput(/^\[perf\]\[ui\] gallery_visible: window=main files=0 scan_ipc=1ms render=3ms visible=3ms$/);
    });

    test('each page is the window of its path label', async () => {
        const gallery = await host.page('gallery-1');
        const r = await host.invoke(gallery, 'get_window_bootstrap', {});
        assert.equal(r.value.label, 'gallery-1');
        await gallery.waitForFunction(() => window.KestrovaPage?.state.windowBootstrap.label === 'gallery-1');
    });

    test('byte answers become ArrayBuffers of the exact length', async () => {
        const page = await host.page('main');
        const big = Buffer.alloc(3 * 1024 * 1024 + 17);
        for (let i = 0; i < big.length; i++) big[i] = (i * 31) & 0xff;
        for (const body of [Buffer.alloc(0), big]) {
            // The body's native side is another subsystem's; the wire form is what the bridge must handle.
            await page.route('**/__ipc/read_video_data', (route) =>
                route.fulfill({ status: 200, contentType: 'application/octet-stream', body }));
            const r = await host.invoke(page, 'read_video_data', { path: '/v.mp4' });
            assert.equal(r.ok, true);
            assert.equal(r.bytes.length, body.length);
            assert.ok(r.bytes.equals(body));
            await page.unroute('**/__ipc/read_video_data');
        }
    });

    test('answers come as the app sends them: unencoded, with their length', async () => {
        // Compressing on loopback cost a 50,000-file scan answer 27 s and the 2.7 MB world map 5 s at brotli's
        // slowest quality.
        const page = await host.page('main');
        const seen = await page.evaluate(async () => {
            const post = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' };
            const out = [];
            for (const [command, url, init] of [
                ['get_window_bootstrap', '__ipc/get_window_bootstrap', post],
                ['no_such_command', '__ipc/no_such_command', post],
                ['page file', 'maps/world.json', {}],
            ]) {
                const response = await fetch(url, init);
                const bytes = (await response.arrayBuffer()).byteLength;
                out.push({ command, status: response.status, encoding: response.headers.get('Content-Encoding'), length: Number(response.headers.get('Content-Length')), bytes });
            }
            return out;
        });
        assert.deepEqual(seen.map((s) => s.status), [200, 400, 200]);
        for (const { command, encoding, length, bytes } of seen) {
            assert.equal(encoding, null, command);
            assert.ok(bytes > 0, command);
            assert.equal(length, bytes, command);
        }
    });

    test('alert and confirm go to the scripted native dialogs', async () => {
        const page = await host.page('gallery-2');
        await host.queueDialog('confirm', true);
        await host.queueDialog('confirm', false);
        await host.queueDialog('message', null);
        const answers = await page.evaluate(async () => {
            const a = await window.confirm('Profil löschen?');
            const b = await window.confirm('Entwurf verwerfen?');
            const c = await window.confirm('Nicht vorbereitet?');
            window.alert('Fertig');
            return [a, b, c];
        });
        assert.deepEqual(answers, [true, false, false]);
        await new Promise((r) => setTimeout(r, 200));
        const asked = (await host.dialogs()).filter((d) => d.window === 'gallery-2');
        assert.deepEqual(asked.map((d) => [d.kind, d.title]), [
            ['confirm', 'Kestrova'], ['confirm', 'Kestrova'], ['confirm', 'Kestrova'], ['message', 'Kestrova'],
        ]);
    });

    test('requests without the token or from another origin are refused', async () => {
        const url = new URL(host.base);
        const noToken = await fetch(`${url.origin}/w/main/__ipc/get_window_bootstrap`, { method: 'POST', body: '{}' });
        assert.equal(noToken.status, 403);
        const foreign = await fetch(`${host.base}w/main/__ipc/get_window_bootstrap`,
            { method: 'POST', body: '{}', headers: { Origin: 'http://evil.example' } });
        assert.equal(foreign.status, 403);
        const page = await fetch(`${host.base}w/main/`);
        assert.match(page.headers.get('content-security-policy'), /script-src 'self';/);
    });

    test('native scripts reach only the page of their window', async () => {
        const [mine, other] = [await host.page('gallery-5'), await host.page('gallery-6')];
        for (const page of [mine, other])
            await page.evaluate(() => {
                window.companionCalls = 0;
                window.handleKestrovaCompanionOpen = () => window.companionCalls++;
            });
        await new Promise((r) => setTimeout(r, 300)); // both event streams are open
        await host.evalScript('gallery-5', 'CompanionOpen');
        await mine.waitForFunction(() => window.companionCalls === 1);
        await host.waitForEvent((m) => m.label === 'gallery-5' && m.script === 'CompanionOpen');
        assert.equal(await other.evaluate(() => window.companionCalls), 0);
    });

    test('a destroyed window loses its registry entries', async () => {
        const page = await host.page('gallery-3');
        assert.equal((await host.invoke(page, 'get_window_bootstrap', {})).value.label, 'gallery-3');
        assert.deepEqual(await host.runEvent('window-destroyed', { label: 'gallery-3' }), { handled: true });
        await assert.rejects(host.runEvent('sunrise', {}), /unknown run event/);
    });
});
