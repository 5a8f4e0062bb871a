import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { buildDir } from "./harness.mjs";
import { openPage, suiteHost } from "./page-session.mjs";

// A binary STL of n x n quads in the plane z = 0.
function binaryStl(n) {
    const triangles = [];
    for (let y = 0; y < n; y++)
        for (let x = 0; x < n; x++) {
            triangles.push([[x, y, 0], [x + 1, y, 0], [x + 1, y + 1, 0]]);
            triangles.push([[x, y, 0], [x + 1, y + 1, 0], [x, y + 1, 0]]);
        }
    const out = Buffer.alloc(84 + 50 * triangles.length);
    out.writeUInt32LE(triangles.length, 80);
    triangles.forEach((t, i) => t.flat().forEach((v, k) => out.writeFloatLE(v, 84 + 50 * i + 12 + 4 * k)));
    return out;
}

// An ASCII FBX of two quads with one classic material each (red and blue), assigned per polygon.
function twoMaterialFbx() {
    const material = (id, name, rgb) =>
        `\tMaterial: ${id}, "Material::${name}", "" {\n\t\tVersion: 102\n\t\tShadingModel: "phong"\n` +
        `\t\tProperties70:  {\n\t\t\tP: "DiffuseColor", "Color", "", "A",${rgb}\n\t\t}\n\t}\n`;
    return "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n" +
        "Objects:  {\n\tGeometry: 1000, \"Geometry::\", \"Mesh\" {\n" +
        "\t\tVertices: *18 {\n\t\t\ta: 0,0,0,1,0,0,1,1,0,0,1,0,2,0,0,2,1,0\n\t\t}\n" +
        "\t\tPolygonVertexIndex: *8 {\n\t\t\ta: 0,1,2,-4,1,4,5,-3\n\t\t}\n" +
        "\t\tLayerElementMaterial: 0 {\n\t\t\tVersion: 101\n\t\t\tName: \"\"\n" +
        "\t\t\tMappingInformationType: \"ByPolygon\"\n\t\t\tReferenceInformationType: \"IndexToDirect\"\n" +
        "\t\t\tMaterials: *2 {\n\t\t\t\ta: 0,1\n\t\t\t}\n\t\t}\n" +
        "\t\tLayer: 0 {\n\t\t\tVersion: 100\n\t\t\tLayerElement:  {\n\t\t\t\tType: \"LayerElementMaterial\"\n" +
        "\t\t\t\tTypedIndex: 0\n\t\t\t}\n\t\t}\n\t}\n" +
        "\tModel: 2000, \"Model::m\", \"Mesh\" {\n\t\tVersion: 232\n\t}\n" +
        material(3000, "red", "1,0,0") + material(3001, "blue", "0,0,1") +
        "}\nConnections:  {\n\tC: \"OO\",1000,2000\n\tC: \"OO\",2000,0\n\tC: \"OO\",3000,2000\n\tC: \"OO\",3001,2000\n}\n";
}

describe("3D viewer scenes through the page's bridge", () => {
    const host = suiteHost();
    let folder;
    before(async () => {
        folder = await mkdtemp(path.join(tmpdir(), "kestrova-models-"));
        await writeFile(path.join(folder, "part.stl"), binaryStl(6));
        await writeFile(path.join(folder, "scene.usdz"), "x");
        await writeFile(path.join(folder, "two.fbx"), twoMaterialFbx());
        await writeFile(path.join(folder, "quad.obj"), "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n");
        await writeFile(path.join(folder, "wall.ifc"), [
            "ISO-10303-21;", "HEADER;", "FILE_SCHEMA(('IFC4'));", "ENDSEC;", "DATA;",
            "#1=IFCCARTESIANPOINT((0.,0.,0.));", "#2=IFCAXIS2PLACEMENT3D(#1,$,$);", "#3=IFCLOCALPLACEMENT($,#2);",
            "#4=IFCDIRECTION((0.,0.,1.));", "#5=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,4.,0.2);",
            "#6=IFCEXTRUDEDAREASOLID(#5,#2,#4,3.);", "#7=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#6));",
            "#8=IFCPRODUCTDEFINITIONSHAPE($,$,(#7));", "#9=IFCWALL('w',$,$,$,$,#3,#8,$,$);",
            "ENDSEC;", "END-ISO-10303-21;", ""].join("\n"));
        await writeFile(path.join(folder, "plan.dxf"),
            "0\nSECTION\n2\nENTITIES\n0\nLINE\n10\n0\n20\n0\n11\n5\n21\n5\n0\nCIRCLE\n10\n0\n20\n0\n40\n2\n0\nENDSEC\n0\nEOF\n");
        const dwgFixture = path.join(buildDir(), "tests/support/kestrova-dwg-fixture");
        execFileSync(dwgFixture, [path.join(folder, "plan.dwg"), "AC1018", "4"]);
    });
    after(async () => {
        if (folder) await rm(folder, { recursive: true, force: true });
    });

    test("the scene arrives as an ArrayBuffer that passes the viewer's layout rule", async () => {
        const { page, errors } = await openPage(host);
        await host.queueDialog("folder", folder);
        const picked = await host.invoke(page, "open_folder_dialog", {});
        assert.equal(picked.ok, true, picked.error);
        assert.equal((await host.invoke(page, "add_library_folder", { path: picked.value ?? folder })).ok, true);

        const result = await page.evaluate(async (base) => {
            const value = await window.KestrovaBridge.invoke("load_model_viewer_scene",
                { basePath: base, imagePath: "part.stl", primitiveBudget: 100000, coarse: true });
            if (!(value instanceof ArrayBuffer)) return { type: typeof value };
            const view = new DataView(value);
            const magic = String.fromCharCode(...new Uint8Array(value, 0, 4));
            const length = view.getUint32(4, true);
            const header = JSON.parse(new TextDecoder().decode(new Uint8Array(value, 8, length)));
            const start = Math.ceil((8 + length) / 4) * 4;
            const indices = new Uint32Array(value, start + header.vertexByteLength, header.indexByteLength / 4);
            return {
                type: "ArrayBuffer",
                magic,
                inside: 8 + length <= value.byteLength,
                exact: start + header.vertexByteLength + header.indexByteLength === value.byteLength,
                header,
                maxIndex: Math.max(...indices),
            };
        }, picked.value ?? folder);
        assert.equal(result.type, "ArrayBuffer");
        assert.equal(result.magic, "KVS1");
        assert.ok(result.inside && result.exact, JSON.stringify(result));
        assert.equal(result.header.primitiveCount, 72);
        assert.equal(result.header.sampled, false);
        assert.equal(result.header.sourceUpAxis, "z");
        assert.equal(result.header.vertexByteLength, result.header.vertexCount * 6 * 4);
        assert.ok(result.maxIndex < result.header.vertexCount);

        const refused = await host.invoke(page, "load_model_viewer_scene", { basePath: picked.value ?? folder, imagePath: "scene.usdz" });
        assert.deepEqual(refused, { ok: false, error: "USDZ kann noch nicht im integrierten 3D-Viewer geöffnet werden.", type: "string" });
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("Kavra projects and native files arrive labelled by their extension", async () => {
        const { page, errors } = await openPage(host);
        const kavra = path.join(folder, "kavra");
        await mkdir(kavra, { recursive: true });
        const body = "vertices 4\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nfaces 1\nf 4 0 1 2 3\n";
        await writeFile(path.join(kavra, "Room.KAVRA"), `KAVRA_PROJECT 0.1\nscene Room\nmeshes 1\nmesh floor\n${body}endmesh\n`);
        await writeFile(path.join(kavra, "part.kavra-native"), `KAVRA_NATIVE 0.1\n${body}`);
        await host.queueDialog("folder", kavra);
        const picked = await host.invoke(page, "open_folder_dialog", {});
        assert.equal((await host.invoke(page, "add_library_folder", { path: picked.value ?? kavra })).ok, true);
        const headers = await page.evaluate(async (base) => {
            const out = {};
            for (const imagePath of ["Room.KAVRA", "part.kavra-native"]) {
                const value = await window.KestrovaBridge.invoke("load_model_viewer_scene", { basePath: base, imagePath });
                const magic = String.fromCharCode(...new Uint8Array(value, 0, 4));
                const length = new DataView(value).getUint32(4, true);
                out[imagePath] = { magic, ...JSON.parse(new TextDecoder().decode(new Uint8Array(value, 8, length))) };
            }
            return out;
        }, picked.value ?? kavra);
        for (const [name, format] of [["Room.KAVRA", "kavra"], ["part.kavra-native", "kavra-native"]]) {
            assert.equal(headers[name].magic, "KVS1");
            assert.equal(headers[name].format, format);
            assert.equal(headers[name].primitiveMode, "triangles");
            assert.equal(headers[name].primitiveCount, 2);
        }
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("models and drawings of the other readers arrive with their format and mode", async () => {
        const { page, errors } = await openPage(host);
        await host.queueDialog("folder", folder);
        const picked = await host.invoke(page, "open_folder_dialog", {});
        assert.equal((await host.invoke(page, "add_library_folder", { path: picked.value ?? folder })).ok, true);
        const headers = await page.evaluate(async (base) => {
            const out = {};
            for (const imagePath of ["quad.obj", "plan.dxf", "plan.dwg", "two.fbx", "wall.ifc"]) {
                const value = await window.KestrovaBridge.invoke("load_model_viewer_scene", { basePath: base, imagePath });
                const length = new DataView(value).getUint32(4, true);
                out[imagePath] = JSON.parse(new TextDecoder().decode(new Uint8Array(value, 8, length)));
                out[imagePath].magic = String.fromCharCode(...new Uint8Array(value, 0, 4));
            }
            return out;
        }, picked.value ?? folder);
        assert.equal(headers["quad.obj"].format, "obj");
        assert.equal(headers["quad.obj"].primitiveMode, "triangles");
        assert.equal(headers["quad.obj"].primitiveCount, 2);
        assert.equal(headers["plan.dxf"].format, "dxf");
        assert.equal(headers["plan.dxf"].primitiveMode, "lines");
        assert.equal(headers["plan.dxf"].sourcePrimitiveCount, 61);
        assert.equal(headers["wall.ifc"].magic, "KVS1");
        assert.equal(headers["wall.ifc"].format, "ifc");
        assert.equal(headers["wall.ifc"].primitiveMode, "triangles");
        assert.equal(headers["wall.ifc"].primitiveCount, 12);
        // Ten grid lines and a circle of 60 segments.
        assert.equal(headers["plan.dwg"].format, "dwg");
        assert.equal(headers["plan.dwg"].primitiveMode, "lines");
        assert.equal(headers["plan.dwg"].sourcePrimitiveCount, 70);
        // FBX materials come from the helper process that the test host starts like the app.
        assert.equal(headers["two.fbx"].format, "fbx");
        assert.equal(headers["two.fbx"].drawRanges.length, 2, JSON.stringify(headers["two.fbx"]));
        assert.deepEqual(headers["two.fbx"].materials.map((m) => m.baseColorFactor), [[1, 0, 0, 1], [0, 0, 1, 1]]);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
