// Shared parts of the AI page suites: the loopback double of both model servers as a process, a port where
// nothing listens, a library folder of small pictures made by ffmpeg, and a page opened on that folder.
import { execFileSync, spawn } from "node:child_process";
import { mkdtemp, realpath, rm } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { buildDir } from "./harness.mjs";
import { openPage } from "./page-session.mjs";
import { addFolder } from "./sidebar-fixture.mjs";

// kestrova-llm-double with its options; answers { origin, requests, close }, requests() giving what the
// double has received so far as { request, userAgent, fetchMode }.
export async function startDouble(args = []) {
    const child = spawn(path.join(buildDir(), "tests/support/kestrova-llm-double"), args, { stdio: ["pipe", "pipe", "inherit"] });
    const lines = readline.createInterface({ input: child.stdout });
    const origin = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("llm double did not start")), 20000);
        child.once("exit", (code) => reject(new Error(`llm double exited with ${code}`)));
        lines.once("line", (line) => {
            clearTimeout(timer);
            resolve(line.trim());
        });
    });
    return {
        origin,
        requests: () =>
            new Promise((resolve) => {
                const got = [];
                const onLine = (line) => {
                    if (line !== "end") {
                        const [request, userAgent, fetchMode] = line.split("\t");
                        return got.push({ request, userAgent, fetchMode });
                    }
                    lines.off("line", onLine);
                    resolve(got);
                };
                lines.on("line", onLine);
                child.stdin.write("requests\n");
            }),
        close: () =>
            new Promise((resolve) => {
                if (child.exitCode !== null) return resolve();
                child.once("exit", resolve);
                child.stdin.end();
            }),
    };
}

// A loopback address where nothing listens: a server down.
export async function silentOrigin() {
    const server = createServer();
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const { port } = server.address();
    await new Promise((resolve) => server.close(resolve));
    return `http://127.0.0.1:${port}`;
}

export const hostArgs = ({ lmstudio, ollama }) => ["--lmstudio-url", `${lmstudio}/v1`, "--ollama-url", ollama];

export function picture(file, size = "64x48") {
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", `testsrc=size=${size}`, "-frames:v", "1", file]);
}

export async function pictureFolder(names) {
    const dir = await realpath(await mkdtemp(path.join(tmpdir(), "kestrova-ai-")));
    for (const name of names) picture(path.join(dir, name));
    return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}

// The page with a library folder open and its background jobs started.
export async function openFolder(host, folder, options = {}) {
    const session = await openPage(host, options);
    const settled = session.page.waitForRequest((r) => r.url().endsWith("/__ipc/pregenerate_thumbnails"), { timeout: 30000 }).catch(() => null);
    await addFolder(host, session.page, folder);
    await settled;
    return session;
}

export const modelKey = "profile:default:lmstudioModel";
