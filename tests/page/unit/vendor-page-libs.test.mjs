// The committed map libraries are exactly the pinned npm packages' files.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { VENDOR, provenance } from "../../../tools/vendor-page-libs.mjs";

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const installed = VENDOR.every((e) => existsSync(path.join(REPO, "node_modules", e.package, "package.json")));

test("web/vendor equals node_modules, with licence and provenance", { skip: !installed && "npm packages not installed" }, () => {
    const lock = JSON.parse(readFileSync(path.join(REPO, "package-lock.json"), "utf8"));
    for (const entry of VENDOR) {
        const from = path.join(REPO, "node_modules", entry.package);
        const to = path.join(REPO, "web/vendor", entry.folder);
        for (const [source, target] of [...entry.files, [entry.license, "LICENSE"]])
            assert.ok(readFileSync(path.join(from, source)).equals(readFileSync(path.join(to, target))), `${entry.folder}/${target}`);
        const manifest = JSON.parse(readFileSync(path.join(from, "package.json"), "utf8"));
        assert.equal(manifest.version, lock.packages[`node_modules/${entry.package}`].version);
        assert.equal(readFileSync(path.join(to, "PROVENANCE.md"), "utf8"), provenance(entry, manifest, lock));
    }
});
