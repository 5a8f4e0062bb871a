#!/usr/bin/env node
// Checks that the libraries below src/ include only what their CMake targets declare, and that every
// dependency points downwards: core <- platform <- library <- the subsystems <- shell <- shell/gtk <- app.
// A library may use a lower one only when its target lists it, and lists nothing it does not include; the
// linker would otherwise hide a wrong edge until a static-link order happens to break.
// Usage: node tools/check-includes.mjs [source root]; prints each breach and exits 1 when there is one.
import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

const root = process.argv[2] ?? new URL('..', import.meta.url).pathname;
const src = join(root, 'src');

// Lower tier first. Folders of one tier include each other only where the target says so and never in a
// cycle (ai may use texts; texts then must not use ai).
const tiers = [
  ['core'],
  ['platform'],
  ['library'],
  ['metadata', 'thumbnails', 'ai', 'maps', 'scene3d', 'texts', 'duplicates'],
  ['shell'],
  ['shell/gtk'],
  ['app'],
];
const tierOf = new Map(tiers.flatMap((folders, i) => folders.map((f) => [f, i])));

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else out.push(p);
  }
  return out;
}

const folderOfTarget = (target) => target.replace(/^kestrova_/, '').replace(/_gtk$/, '/gtk');

// Each library folder's declared kestrova_* dependencies, from kestrova_library(...) or the executable's
// target_link_libraries(...).
const declared = new Map();
for (const file of walk(src).filter((p) => p.endsWith('CMakeLists.txt'))) {
  const folder = relative(src, join(file, '..')).split(sep).join('/');
  const text = readFileSync(file, 'utf8').replace(/#.*$/gm, '');
  const call = /kestrova_library\(\s*(\w+)([^)]*)\)/.exec(text) ??
    /target_link_libraries\(\s*(\w+)\s+(?:PRIVATE|PUBLIC)([^)]*)\)/.exec(text);
  if (!call) continue;
  const args = call[2].split(/\s+/).filter(Boolean);
  const deps = args.slice(args.indexOf('DEPS') + 1).filter((a) => a.startsWith('kestrova_'))
    .map(folderOfTarget).filter((f) => tierOf.has(f));
  declared.set(folder, new Set(deps));
}

// The library folder an include path names: "shell/gtk/x.hpp" is shell/gtk, "shell/bind/x.hpp" is shell.
const libraryOf = (path) => {
  const parts = path.split('/');
  if (parts.length > 2 && declared.has(`${parts[0]}/${parts[1]}`)) return `${parts[0]}/${parts[1]}`;
  return parts.length > 1 ? parts[0] : null;
};

const breaches = [];
const used = new Map([...declared.keys()].map((f) => [f, new Set()]));
for (const file of walk(src).filter((p) => /\.(cpp|hpp|h)$/.test(p))) {
  const rel = relative(src, file).split(sep).join('/');
  const owner = libraryOf(rel);
  if (!declared.has(owner)) {
    breaches.push(`${rel}: its folder has no library target`);
    continue;
  }
  if (!tierOf.has(owner)) breaches.push(`${rel}: "${owner}" has no place in the dependency order`);
  const lines = readFileSync(file, 'utf8').split('\n');
  lines.forEach((line, i) => {
    const m = /^\s*#\s*include\s+"([^"]+)"/.exec(line);
    if (!m) return;
    const target = libraryOf(m[1]);
    if (!target || target === owner || !tierOf.has(target)) return;
    used.get(owner).add(target);
    const where = `${rel}:${i + 1}: includes ${m[1]}`;
    const [from, to] = [tierOf.get(owner), tierOf.get(target)];
    if (to > from || (to === from && !declared.get(owner).has(target)))
      breaches.push(`${where}: ${target} is not below ${owner}`);
    else if (!declared.get(owner).has(target)) breaches.push(`${where}: ${owner}'s target does not list ${target}`);
  });
}
for (const [folder, deps] of declared)
  for (const dep of deps)
    if (!used.get(folder).has(dep)) breaches.push(`src/${folder}: its target lists ${dep} but includes none of it`);

// A cycle among folders of one tier.
const visit = (folder, path) => {
  for (const next of used.get(folder) ?? []) {
    if (tierOf.get(next) !== tierOf.get(folder)) continue;
    if (path.includes(next)) breaches.push(`src/${[...path, next].join(' -> src/')}: a dependency cycle`);
    else visit(next, [...path, next]);
  }
};
for (const folder of used.keys()) visit(folder, [folder]);

if (!existsSync(join(src, 'core'))) breaches.push(`${src}: no core library found`);
for (const b of breaches) console.error(b);
process.exit(breaches.length ? 1 : 0);
