// Writes open-source-licenses.json: the Debian packages an executable links, with their versions, licences
// (SPDX where the short name maps), copyright holders and de-duplicated licence texts, read from each
// package's machine-readable copyright file.
// Run: node tools/open-source-licenses.mjs EXECUTABLE OUTPUT TARGET
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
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

// "GPL-2+ or LGPL-2.1+" keeps its operators; commas and "and" become AND.
export function expressionFor(field) {
    return String(field ?? "")
        .split(/\s+(or|and|,)\s+|\s*,\s*/i)
        .filter((part) => part !== undefined && part !== "")
        .map((part) => (/^(or|and|,)$/i.test(part) ? (part.toLowerCase() === "or" ? "OR" : "AND") : spdxFor(part)))
        .join(" ");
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
        .map((l) => l.replace(/^(copyright\s*)?(\(c\)|©)?\s*/i, "").replace(/^[\d\s,–-]+/, "").trim())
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

function linkedPackages(executable) {
    const libs = execFileSync("ldd", [executable], { encoding: "utf8" })
        .split("\n")
        .map((l) => /=>\s+(\/\S+)/.exec(l)?.[1])
        .filter(Boolean);
    const packages = new Set();
    for (const lib of libs) {
        try {
            const owner = execFileSync("dpkg-query", ["-S", lib], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
            packages.add(owner.split(":")[0].trim());
        } catch {
            // A library outside any package (a local build) has no entry.
        }
    }
    return [...packages].sort();
}

function main([executable, output, target]) {
    const components = [];
    for (const name of linkedPackages(executable)) {
        const version = execFileSync("dpkg-query", ["-W", "-f", "${Version}", name], { encoding: "utf8" }).trim();
        let parsed = null;
        try {
            parsed = parseCopyright(readFileSync(`/usr/share/doc/${name}/copyright`, "utf8"));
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
    writeFileSync(output, `${JSON.stringify(licenseList(target, components), null, 1)}\n`);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) main(process.argv.slice(2));
