// Test harness: the test host with fresh config and cache folders, and Debian's chromium driven through
// playwright-core, one browser page per window label.
//
//   import { startHost } from './harness.mjs';
//   const host = await startHost();          // options: { configDir, cacheDir } to reuse folders,
//                                            // { hostArgs: [...] } more command-line options
//   host.base, host.configDir, host.cacheDir // BASE URL http://127.0.0.1:PORT/TOKEN/ and the two folders
//   host.output                              // the host's standard output lines after the URL line
//                                            // (e.g. the "[perf][ui] ..." lines)
//   const page = await host.page('main');   // a page showing BASE/w/main/, the bridge loaded
//   await host.invoke(page, 'get_window_bootstrap', {})
//       -> { ok: true, value }            JSON answers (null included)
//       -> { ok: true, bytes: Buffer }    byte answers (the ArrayBuffer, copied out)
//       -> { ok: false, error: string }   the rejection's string, unchanged
//   await host.queueDialog('folder', '/abs/path')   kinds: folder, files, save, confirm, message, auth
//   await host.dialogs()                            -> [{ kind, title, window }] asked so far
//   await host.runEvent('window-destroyed', { label: 'gallery-1' })
//   await host.evalScript('main', 'CompanionOpen')  the fixed native scripts: CompanionOpen,
//                                            MapSettingsChanged, WipeAndReload, NativeMapEscape
//   await host.opened()                      // [{ action: 'open'|'reveal'|'application', uri }] handed
//                                            // to the desktop; setWorkspaceAccepting(false) refuses them
//   await host.waitForEvent((message) => boolean, timeoutMs)   native->page scripts and events
//   await host.waitForOutput(/regex/, timeoutMs)                 a line of host.output
//   await host.close()                       // browser context, host process and temporary folders
//
// KESTROVA_BUILD_DIR names the build folder (scripts/test sets it); the host is
// $KESTROVA_BUILD_DIR/tests/support/kestrova-test-host.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after } from 'node:test';
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// One browser for every host of a test file's process, started with the first host; each host gets a fresh
// context of its own (storage, cookies, routes), which is all a test sees of the browser.
let browser = null;
function sharedBrowser() {
    browser ??= chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
    return browser;
}
after(async () => {
    if (browser) await (await browser.catch(() => null))?.close().catch(() => {});
});

export function buildDir() {
    const dir = process.env.KESTROVA_BUILD_DIR;
    if (!dir) throw new Error('KESTROVA_BUILD_DIR is not set');
    return dir;
}

async function launchHost(configDir, cacheDir, extraArgs = []) {
    const binary = path.join(buildDir(), 'tests/support/kestrova-test-host');
    const child = spawn(binary, ['--config-dir', configDir, '--cache-dir', cacheDir, ...extraArgs], {
        stdio: ['pipe', 'pipe', 'inherit'],
        env: { ...process.env, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0' },
    });
    const output = [];
    const waiters = new Set();
    const lines = readline.createInterface({ input: child.stdout });
    const base = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('test host did not start')), 60000);
        child.once('exit', (code) => reject(new Error(`test host exited with ${code}`)));
        lines.on('line', (line) => {
            if (/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]+\/$/.test(line) && !child.base) {
                child.base = line;
                clearTimeout(timer);
                resolve(line);
                return;
            }
            output.push(line);
            for (const w of waiters) w();
        });
    });
    return { child, base, output, waiters };
}

async function readEvents(base, events, waiters, signal) {
    try {
        const response = await fetch(base + '__test/events', { signal });
        const decoder = new TextDecoder();
        let buffer = '';
        for await (const chunk of response.body) {
            buffer += decoder.decode(chunk, { stream: true });
            let end;
            while ((end = buffer.indexOf('\n\n')) >= 0) {
                const block = buffer.slice(0, end);
                buffer = buffer.slice(end + 2);
                const data = block.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6));
                if (data.length) {
                    events.push(JSON.parse(data.join('\n')));
                    for (const w of waiters) w();
                }
            }
        }
    } catch {
        // aborted on close
    }
}

function waitFor(check, waiters, timeoutMs, what) {
    return new Promise((resolve, reject) => {
        const done = () => {
            const found = check();
            if (found === undefined) return;
            waiters.delete(done);
            clearTimeout(timer);
            resolve(found);
        };
        const timer = setTimeout(() => {
            waiters.delete(done);
            reject(new Error(`timed out waiting for ${what}`));
        }, timeoutMs);
        waiters.add(done);
        done();
    });
}

export async function startHost(options = {}) {
    const made = [];
    const temp = async (name) => {
        const dir = await mkdtemp(path.join(tmpdir(), `kestrova-${name}-`));
        made.push(dir);
        return dir;
    };
    const configDir = options.configDir ?? (await temp('config'));
    const cacheDir = options.cacheDir ?? (await temp('cache'));
    const { child, base, output, waiters } = await launchHost(configDir, cacheDir, options.hostArgs);

    const events = [];
    const eventWaiters = new Set();
    const abort = new AbortController();
    readEvents(base, events, eventWaiters, abort.signal);

    const context = await (await sharedBrowser()).newContext();

    const post = async (route, body) => {
        const response = await fetch(base + route, { method: 'POST', body: JSON.stringify(body) });
        const text = await response.text();
        if (!response.ok) throw new Error(`${route}: ${response.status} ${text}`);
        return JSON.parse(text);
    };

    return {
        base,
        configDir,
        cacheDir,
        output,
        context,
        async page(label = 'main') {
            const page = await context.newPage();
            page.on('pageerror', (e) => console.error(`[${label}] page error:`, e.message));
            await page.goto(`${base}w/${encodeURIComponent(label)}/`);
            await page.waitForFunction(() => !!window.KestrovaBridge);
            return page;
        },
        async invoke(page, command, args) {
            const r = await page.evaluate(
                async ([command, args]) => {
                    try {
                        const value = await window.KestrovaBridge.invoke(command, args);
                        if (value instanceof ArrayBuffer) {
                            let binary = '';
                            const bytes = new Uint8Array(value);
                            for (let i = 0; i < bytes.length; i += 0x8000)
                                binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
                            return { ok: true, base64: btoa(binary), length: value.byteLength };
                        }
                        return { ok: true, value };
                    } catch (error) {
                        return { ok: false, error, type: typeof error };
                    }
                },
                [command, args],
            );
            if (r.base64 !== undefined) return { ok: true, bytes: Buffer.from(r.base64, 'base64') };
            return r;
        },
        queueDialog(kind, answer) {
            return post('__test/dialogs', { kind, answer });
        },
        async dialogs() {
            return (await fetch(base + '__test/dialogs')).json();
        },
        runEvent(event, fields = {}) {
            return post('__test/run-event', { event, ...fields });
        },
        evalScript(label, script) {
            return post('__test/eval-script', { label, script });
        },
        async opened() {
            return (await (await fetch(base + '__test/workspace')).json()).opened;
        },
        setWorkspaceAccepting(accepting) {
            return post('__test/workspace', { accepting });
        },
        waitForEvent(predicate, timeoutMs = 5000) {
            return waitFor(() => events.find(predicate), eventWaiters, timeoutMs, 'an event');
        },
        waitForOutput(pattern, timeoutMs = 5000) {
            return waitFor(() => output.find((l) => pattern.test(l)), waiters, timeoutMs, String(pattern));
        },
        async close() {
            abort.abort();
            await context.close().catch(() => {});
            child.stdin.end();
            if (child.exitCode === null) {
                const exited = new Promise((resolve) => child.once('exit', resolve));
                const timer = setTimeout(() => child.kill('SIGTERM'), 3000);
                await exited;
                clearTimeout(timer);
            }
            await Promise.all(made.map((dir) => rm(dir, { recursive: true, force: true })));
        },
    };
}
