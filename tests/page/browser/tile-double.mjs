// The tile service double for page tests: HTTPS on 127.0.0.1 with a CA made at start.
//
//   const tiles = await startTileDouble();
//   startHost({ hostArgs: tiles.hostArgs })   // points the host's tile downloads at the double
//   tiles.requests                            // paths asked so far, e.g. '/3/1/2.png'
//   tiles.hold(n); tiles.release()            // the next n answers wait until released
//   await tiles.waitForRequests(n)
//   await tiles.close()
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { buildDir } from './harness.mjs';

export async function startTileDouble() {
    const folder = await mkdtemp(path.join(tmpdir(), 'kestrova-tiles-'));
    const child = spawn(path.join(buildDir(), 'tests/support/kestrova-tile-double'), [folder], {
        stdio: ['pipe', 'pipe', 'inherit'],
        env: { ...process.env, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0' },
    });
    const requests = [];
    const waiters = new Set();
    const lines = readline.createInterface({ input: child.stdout });
    const head = [];
    await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('tile double did not start')), 30000);
        child.once('exit', (code) => reject(new Error(`tile double exited with ${code}`)));
        lines.on('line', (line) => {
            if (head.length < 2) {
                head.push(line);
                if (head.length === 2) {
                    clearTimeout(timer);
                    resolve();
                }
                return;
            }
            if (line.startsWith('request ')) requests.push(line.slice(8));
            for (const w of waiters) w();
        });
    });
    const [template, caFile] = head;
    return {
        template,
        caFile,
        hostArgs: ['--tile-template', template, '--tile-ca', caFile],
        requests,
        hold(n) {
            child.stdin.write(`hold ${n}\n`);
        },
        release() {
            child.stdin.write('release\n');
        },
        waitForRequests(n, timeoutMs = 10000) {
            return new Promise((resolve, reject) => {
                const check = () => {
                    if (requests.length < n) return;
                    waiters.delete(check);
                    clearTimeout(timer);
                    resolve(requests.slice());
                };
                const timer = setTimeout(() => {
                    waiters.delete(check);
                    reject(new Error(`tile double saw ${requests.length} of ${n} requests`));
                }, timeoutMs);
                waiters.add(check);
                check();
            });
        },
        async close() {
            child.stdin.end();
            await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
            await rm(folder, { recursive: true, force: true });
        },
    };
}
