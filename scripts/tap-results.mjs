#!/usr/bin/env node
// Reads node's TAP output and prints one line per test (suites left out): "ok" or "fail", the test's file
// when the output names it (only failures carry a location), and its name under its suites, tab-separated.
//
//   node scripts/tap-results.mjs run.tap
import { readFileSync } from "node:fs";

const lines = readFileSync(process.argv[2], "utf8").split("\n");
const names = []; // the open subtests, by depth
for (let i = 0; i < lines.length; i += 1) {
    const subtest = /^( *)# Subtest: (.*)$/.exec(lines[i]);
    if (subtest) {
        const depth = subtest[1].length / 4;
        names.length = depth;
        names[depth] = subtest[2];
        continue;
    }
    const result = /^( *)(not ok|ok) \d+ - (.*?)(?: # (?:SKIP|TODO).*)?$/.exec(lines[i]);
    if (!result) continue;
    const indent = result[1];
    const depth = indent.length / 4;
    let file = "";
    let suite = false;
    if (lines[i + 1] === `${indent}  ---`) {
        for (let j = i + 2; j < lines.length && lines[j] !== `${indent}  ...`; j += 1) {
            if (lines[j] === `${indent}  type: 'suite'`) suite = true;
            const at = new RegExp(`^${indent}  location: '(.*):\\d+:\\d+'$`).exec(lines[j]);
            if (at) file = at[1];
        }
    }
    const name = [...names.slice(0, depth), result[3]].join(" > ");
    names.length = depth;
    if (!suite) console.log(`${result[2] === "ok" ? "ok" : "fail"}\t${file}\t${name}`);
}
