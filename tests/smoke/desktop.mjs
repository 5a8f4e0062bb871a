// Helpers of the smoke tests: a private X server, the application under it, its output lines.
import { spawn } from 'node:child_process';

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

export function launchApp(appBinary, display, configDir, cacheDir) {
    return spawn(appBinary, ['--config-dir', configDir, '--cache-dir', cacheDir], {
        stdio: ['ignore', 'pipe', 'pipe'],
        env: {
            ...process.env,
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
