// Writes open-source-licenses.json: the Debian packages an executable links, with their versions, licences
// (SPDX where the short name maps), copyright holders and de-duplicated licence texts, read from each
// package's machine-readable copyright file, and the page's vendored npm files (web/vendor/NAME/ with the
// LICENSE and PROVENANCE.md that tools/vendor-page-libs.mjs writes).
// Run: node tools/open-source-licenses.mjs EXECUTABLE OUTPUT TARGET [VENDOR_DIR]
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const SPDX = new Map(
    Object.entries({
        "apache-2.0": "Apache-2.0",
        "artistic": "Artistic-1.0",
        "bsd-2-clause": "BSD-2-Clause",
        "bsd-3-clause": "BSD-3-Clause",
        "bsl-1.0": "BSL-1.0",
        "curl": "curl",
        "expat": "MIT",
        "mit": "MIT",
        "isc": "ISC",
        "zlib": "Zlib",
        "mpl-2.0": "MPL-2.0",
        "public-domain": "LicenseRef-public-domain",
        "unicode-dfs-2016": "Unicode-DFS-2016",
    }),
);

// "GPL-2+" -> "GPL-2.0-or-later"; names without a mapping become LicenseRef- names.
export function spdxFor(name) {
    const raw = String(name ?? "").trim();
    const gnu = /^(A?GPL|LGPL|GFDL)-(\d(?:\.\d)?)(\+)?$/i.exec(raw);
    if (gnu) {
        const version = gnu[2].includes(".") ? gnu[2] : `${gnu[2]}.0`;
        return `${gnu[1].toUpperCase()}-${version}-${gnu[3] ? "or-later" : "only"}`;
    }
    return SPDX.get(raw.toLowerCase()) ?? `LicenseRef-${raw.replace(/[^A-Za-z0-9.-]+/g, "-")}`;
}

// "GPL-2+ or LGPL-2.1+" keeps its operators; commas and "and" become AND ("A, and B" too).
export function expressionFor(field) {
    const tokens = String(field ?? "").trim().split(/(\s*,\s*(?:and\s+|or\s+)?|\s+and\s+|\s+or\s+)/i);
    const out = [];
    for (let i = 0; i < tokens.length; i += 2) {
        const name = tokens[i].trim();
        if (!name) continue;
        if (out.length) out.push(/or/i.test(tokens[i - 1]) ? "OR" : "AND");
        out.push(spdxFor(name));
    }
    return out.join(" ");
}

function stanzas(text) {
    return text
        .split(/\n\s*\n/)
        .map((block) => {
            const fields = {};
            let key = null;
            for (const line of block.split("\n")) {
                const field = /^([A-Za-z-]+):\s?(.*)$/.exec(line);
                if (field && !line.startsWith(" ")) {
                    key = field[1].toLowerCase();
                    fields[key] = field[2];
                } else if (key && /^\s/.test(line)) fields[key] += `\n${line.replace(/^ \.?$/, "").replace(/^ /, "")}`;
            }
            return fields;
        })
        .filter((f) => Object.keys(f).length > 0);
}

// Answers null for a copyright file that is not in the machine-readable format.
export function parseCopyright(text) {
    const all = stanzas(String(text ?? ""));
    if (!all.length || !all[0].format) return null;
    const main = all.find((s) => s.files && s.files.split(/\s+/).includes("*")) ?? all.find((s) => s.license) ?? null;
    if (!main?.license) return null;
    const [shortLine, ...body] = main.license.split("\n");
    const names = shortLine.split(/\s+(?:or|and)\s+|\s*,\s*/i).map((n) => n.trim()).filter(Boolean);
    const texts = [];
    for (const name of names) {
        const own = all.find((s) => !s.files && s.license && s.license.split("\n")[0].trim() === name);
        const bodyText = own ? own.license.split("\n").slice(1).join("\n").trim() : names.length === 1 ? body.join("\n").trim() : "";
        if (bodyText) texts.push(bodyText);
    }
    const authors = String(main.copyright ?? "")
        .split("\n")
        .map((l) => l.trim().replace(/^(copyright\s*)?(\(c\)|©)?\s*/i, "").replace(/^[\d\s,–-]+/, "").trim())
        .filter(Boolean);
    return { license: expressionFor(shortLine.trim()), authors, texts };
}

// Components with their texts replaced by indices into one shared list.
export function licenseList(target, components) {
    const texts = [];
    const index = (text) => {
        let i = texts.indexOf(text);
        if (i < 0) i = texts.push(text) - 1;
        return i;
    };
    return {
        target,
        components: components.map((c) => ({ name: c.name, version: c.version, license: c.license, url: c.url, authors: c.authors, texts: c.texts.map(index) })),
        texts,
    };
}

// With merged /usr, ldd names /lib/... while dpkg knows /usr/lib/... (or the other way round).
function ownerPaths(lib) {
    return lib.startsWith("/usr/") ? [lib, lib.slice(4)] : [lib, `/usr${lib}`];
}

// dpkg-query answers for the paths it knows and complains about the others; its exit status says nothing.
function query(args) {
    try {
        return execFileSync("dpkg-query", args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"], maxBuffer: 64 << 20 });
    } catch (error) {
        return String(error.stdout ?? "");
    }
}

function linkedPackages(executable) {
    const libs = execFileSync("ldd", [executable], { encoding: "utf8" })
        .split("\n")
        .map((l) => /=>\s+(\/\S+)/.exec(l)?.[1])
        .filter(Boolean);
    const packages = new Set();
    for (const line of query(["-S", ...libs.flatMap(ownerPaths)]).split("\n")) {
        const owner = /^([^\s:,]+)(?::[^\s:]+)?(?:, [^:]+)*: \//.exec(line);
        if (owner) packages.add(owner[1]);
    }
    return [...packages].sort();
}

function versions(names) {
    const found = new Map();
    for (const line of query(["-W", "-f", "${Package}\t${Version}\n", ...names]).split("\n")) {
        const [name, version] = line.split("\t");
        if (name && version && !found.has(name)) found.set(name, version);
    }
    return found;
}

// The "- key: value" lines of a vendored package's PROVENANCE.md.
export function parseProvenance(text) {
    const fields = {};
    for (const line of String(text ?? "").split("\n")) {
        const m = /^- ([a-z]+): (.*)$/.exec(line);
        if (m) fields[m[1]] = m[2].trim();
    }
    return fields;
}

// One vendored npm package as a component: its provenance fields and the LICENSE beside it.
export function vendorComponent(fields, licenseText) {
    return {
        name: String(fields.package ?? ""),
        version: String(fields.version ?? ""),
        license: String(fields.license || "LicenseRef-see-copyright"),
        url: `https://www.npmjs.com/package/${fields.package}/v/${fields.version}`,
        authors: fields.author ? [fields.author] : [],
        texts: licenseText ? [licenseText.trim()] : [],
    };
}

function vendorComponents(dir) {
    if (!dir || !existsSync(dir)) return [];
    return readdirSync(dir, { withFileTypes: true })
        .filter((e) => e.isDirectory() && existsSync(path.join(dir, e.name, "PROVENANCE.md")))
        .map((e) => e.name)
        .sort()
        .map((name) => {
            const folder = path.join(dir, name);
            const fields = parseProvenance(readFileSync(path.join(folder, "PROVENANCE.md"), "utf8"));
            const license = existsSync(path.join(folder, "LICENSE")) ? readFileSync(path.join(folder, "LICENSE"), "utf8") : "";
            return vendorComponent(fields, license);
        });
}

function main([executable, output, target, vendorDir]) {
    const components = [];
    const names = linkedPackages(executable);
    const known = versions(names);
    for (const name of names) {
        const version = known.get(name) ?? "";
        let parsed = null;
        try {
            const text = readFileSync(`/usr/share/doc/${name}/copyright`, "utf8");
            // A copyright file in free form is shown whole: it is the package's own statement of its terms.
            parsed = parseCopyright(text) ?? { license: "LicenseRef-see-copyright", authors: [], texts: [text.trim()] };
        } catch {
            parsed = null;
        }
        components.push({
            name,
            version,
            license: parsed?.license ?? "LicenseRef-see-copyright",
            url: `https://packages.debian.org/bookworm/${name}`,
            authors: parsed?.authors ?? [],
            texts: parsed?.texts ?? [],
        });
    }
    components.push(...vendorComponents(vendorDir));
    mkdirSync(path.dirname(output), { recursive: true });
    writeFileSync(output, `${JSON.stringify(licenseList(target, components), null, 1)}\n`);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) main(process.argv.slice(2));
