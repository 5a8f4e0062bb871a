// The licence list tool's pure parts: copyright files in the machine-readable format, SPDX names and the
// shared text list.
import assert from "node:assert/strict";
import { test } from "node:test";
import { expressionFor, licenseList, parseCopyright, parseProvenance, vendorComponent } from "../../../tools/open-source-licenses.mjs";

test("licence fields become SPDX expressions", () => {
    for (const [field, expected] of [
        ["GPL-2+", "GPL-2.0-or-later"],
        ["LGPL-2.1", "LGPL-2.1-only"],
        ["Expat", "MIT"],
        ["GPL-2+ or LGPL-2.1+", "GPL-2.0-or-later OR LGPL-2.1-or-later"],
        ["BSD-3-clause and Zlib", "BSD-3-Clause AND Zlib"],
        ["curl, ISC", "curl AND ISC"],
        ["Custom license", "LicenseRef-Custom-license"],
    ])
        assert.equal(expressionFor(field), expected, field);
});

test("a machine-readable copyright file gives the main licence, its texts and holders", () => {
    const text = [
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
        "Upstream-Name: foo",
        "",
        "Files: *",
        "Copyright: 2001-2020 Jane Doe <jane@example.org>",
        "           (c) 2019 Foo Project",
        "License: MIT or GPL-2+",
        "",
        "Files: debian/*",
        "Copyright: 2020 Packager",
        "License: GPL-2+",
        "",
        "License: MIT",
        " Permission is hereby granted.",
        " .",
        " THE SOFTWARE IS PROVIDED AS IS.",
        "",
        "License: GPL-2+",
        " This program is free software.",
    ].join("\n");
    assert.deepEqual(parseCopyright(text), {
        license: "MIT OR GPL-2.0-or-later",
        authors: ["Jane Doe <jane@example.org>", "Foo Project"],
        texts: ["Permission is hereby granted.\n\nTHE SOFTWARE IS PROVIDED AS IS.", "This program is free software."],
    });
    assert.equal(parseCopyright("This is foo, packaged by someone.\n\nCopyright 1999."), null);
});

test("texts shared by components are stored once; vendored packages carry their own licence file", () => {
    const fields = parseProvenance("# leaflet 1.9.4\n\n- package: leaflet\n- version: 1.9.4\n- license: BSD-2-Clause\n- author: Volodymyr\n");
    const leaflet = vendorComponent(fields, " BSD text \n");
    assert.deepEqual(leaflet, {
        name: "leaflet",
        version: "1.9.4",
        license: "BSD-2-Clause",
        url: "https://www.npmjs.com/package/leaflet/v/1.9.4",
        authors: ["Volodymyr"],
        texts: ["BSD text"],
    });
    const list = licenseList("x86_64-linux-gnu", [
        { name: "a", version: "1", license: "MIT", url: "u", authors: [], texts: ["T1", "T2"] },
        { name: "b", version: "2", license: "MIT", url: "v", authors: ["X"], texts: ["T2"] },
        leaflet,
    ]);
    assert.deepEqual(list.texts, ["T1", "T2", "BSD text"]);
    assert.deepEqual(list.components.map((c) => c.texts), [[0, 1], [1], [2]]);
    assert.equal(list.target, "x86_64-linux-gnu");
});
