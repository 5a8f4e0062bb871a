// Pure rules of the folder tree, the scan answer and the folder watcher (no DOM).

export const WATCH_POLL_MS = 700;
export const WATCH_SETTLE_MS = 900;
export const SCAN_CANCELLED = "DIRECTORY_SCAN_CANCELLED";

// Deep trees stop indenting quickly so names keep their room: 16 px a level to 4, then 10 px, at most 104 px.
export function folderIndent(level) {
    if (level <= 4) return level * 16;
    return 64 + Math.min(level - 4, 4) * 10;
}

export function stripSlashes(path) {
    return String(path).replace(/^\/+/, "");
}

// A tree folder's absolute path: the library folder without trailing separators, one "/", the relative path.
export function absoluteFolderPath(libraryFolder, relative) {
    const base = String(libraryFolder).replace(/[\\/]+$/, "");
    const rest = stripSlashes(relative);
    return rest === "" ? base : `${base}/${rest}`;
}

// Appended one by one: spreading a folder's files as arguments overflows the stack from about 125,000.
function append(out, files) {
    for (const file of files) out.push(file);
}

export function folderFiles(images, path) {
    const map = images ?? {};
    const out = [];
    if (!path || path === "/") {
        append(out, map["/"] ?? []);
        for (const [key, files] of Object.entries(map)) if (key !== "/") append(out, files);
        return out;
    }
    const prefix = `${path}/`;
    append(out, map[path] ?? []);
    for (const [key, files] of Object.entries(map)) if (key !== path && key.startsWith(prefix)) append(out, files);
    return out;
}

// Files in a folder and all its subfolders, counted without gathering them.
export function folderCount(images, path) {
    const all = !path || path === "/";
    const prefix = `${path}/`;
    let n = 0;
    for (const [key, files] of Object.entries(images ?? {})) if (all || key === path || key.startsWith(prefix)) n += files.length;
    return n;
}

// folderCount of every folder at once, "/" for all files: a tree of ten thousand folders counted folder by
// folder went over every folder's files for each one.
export function folderCounts(images) {
    const counts = new Map();
    let total = 0;
    for (const [key, files] of Object.entries(images ?? {})) {
        total += files.length;
        if (key === "/") continue;
        // The key and each path it starts with up to a "/": those whose subfolders it lies in.
        for (let path = key, cut = key.length; cut > 0; cut = path.lastIndexOf("/"), path = path.slice(0, cut))
            counts.set(path, (counts.get(path) ?? 0) + files.length);
    }
    counts.set("/", total);
    return counts;
}

export function folderDisplayName(root, path) {
    if (!path || path === "/") return root?.name || null;
    return String(path).split("/").filter((p) => p !== "").pop() ?? null;
}

export function findNode(root, path) {
    if (!root) return null;
    if (root.path === path) return root;
    for (const child of root.children ?? []) {
        const hit = findNode(child, path);
        if (hit) return hit;
    }
    return null;
}

// The nodes from the root down to the path; the root alone when the path is not in the tree.
export function nodeChain(root, path) {
    if (!root) return [];
    // One chain grown and shrunk along the walk: a copy per node cost ten thousand lists per lookup.
    const chain = [];
    const walk = (node) => {
        chain.push(node);
        if (node.path === path) return true;
        for (const child of node.children ?? []) if (walk(child)) return true;
        chain.pop();
        return false;
    };
    return walk(root) ? chain : [root];
}

// nodeChain for many lookups in one tree: one walk notes each path's first node in document order (the one
// nodeChain finds) and every node's parent, so a chain costs its depth instead of a walk over the tree.
export function chainIndex(root) {
    // path -> { node, up: the parent's entry }, the first node of a path in document order.
    const entries = new Map();
    const stack = root ? [{ node: root, up: null }] : [];
    while (stack.length) {
        const entry = stack.pop();
        if (!entries.has(entry.node.path)) entries.set(entry.node.path, entry);
        const children = entry.node.children ?? [];
        for (let i = children.length - 1; i >= 0; i -= 1) stack.push({ node: children[i], up: entry });
    }
    return (path) => {
        const entry = entries.get(path);
        if (!entry) return root ? [root] : [];
        const chain = [];
        for (let e = entry; e; e = e.up) chain.push(e.node);
        return chain.reverse();
    };
}

// After a background rescan: the paths of the former selection that still exist in the new answer.
export function survivingSelection(selected, images) {
    const present = new Set();
    for (const files of Object.values(images ?? {})) for (const f of files) present.add(f.path);
    return [...selected].filter((p) => present.has(p));
}

// Whether a watcher status asks for a reload now.
export function watcherDue({ latest, baseline, lastChangeMs, now }) {
    return lastChangeMs > 0 && now - lastChangeMs >= WATCH_SETTLE_MS && latest > baseline;
}
