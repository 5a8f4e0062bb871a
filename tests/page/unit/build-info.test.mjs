import assert from "node:assert/strict";
import { test } from "node:test";
import { DEFAULT_BUILD_INFO, buildInfoFrom, capabilitiesFrom, logVersionLabel, versionLabel, versionTooltip } from "../../../web/js/build-info.js";

const base = { version: "6.0.3", buildNumber: "59", gitRevision: "abcd1234", gitDirty: false, platform: "linux", mobile: false };

test("version labels by flavor, revision and dirty state", () => {
    const cases = [
        { info: { flavor: "development", gitDirty: true }, header: "v6.0.3 (59) · abcd1234*", log: "v6.0.3 (59) · abcd1234*" },
        { info: { flavor: "local-test" }, header: "v6.0.3 (59) · abcd1234", log: "v6.0.3 (59) · abcd1234" },
        { info: { flavor: "personal", gitRevision: "unknown" }, header: "v6.0.3 (59)", log: "v6.0.3 (59)" },
        { info: { flavor: "ios-dev", gitRevision: "" }, header: "v6.0.3 (59)", log: "v6.0.3 (59)" },
        { info: { flavor: "release", gitDirty: true }, header: "v6.0.3", log: "v6.0.3 (59) · abcd1234*" },
        { info: { flavor: "store" }, header: "v6.0.3", log: "v6.0.3 (59)" },
    ];
    for (const { info, header, log } of cases) {
        const full = { ...base, ...info };
        assert.equal(versionLabel(full), header, JSON.stringify(info));
        assert.equal(logVersionLabel(full), log, JSON.stringify(info));
    }
});

test("the version tooltip names the revision, its dirty state or its absence", () => {
    const de = (d) => d;
    const en = (_d, e) => e;
    assert.equal(
        versionTooltip({ ...base, flavor: "development", gitDirty: true }, de),
        "Version 6.0.3, Build 59, Variante development, Git-Stand abcd1234 (nicht committete Änderungen)",
    );
    assert.equal(versionTooltip({ ...base, flavor: "release", gitRevision: "" }, en), "Version 6.0.3, build 59, flavor release, Git revision unavailable");
});

test("build info answers are taken only with version and build number; fields get their defaults", () => {
    assert.equal(buildInfoFrom({ version: "7.0.0" }), DEFAULT_BUILD_INFO);
    assert.equal(buildInfoFrom(null), DEFAULT_BUILD_INFO);
    assert.deepEqual(buildInfoFrom({ version: "7.0.0", buildNumber: 60 }), {
        version: "7.0.0",
        buildNumber: "60",
        gitRevision: "",
        gitDirty: false,
        flavor: "development",
        platform: "other",
        mobile: false,
    });
    assert.equal(buildInfoFrom({ ...base, flavor: "release", gitDirty: "yes" }).gitDirty, false);
});

test("platform capabilities keep the native platform and default missing flags to true", () => {
    const caps = capabilitiesFrom({ platform: "linux", mobile: false, multipleWindows: false, localAiBackends: true });
    assert.equal(caps.platform, "linux");
    assert.equal(caps.multipleWindows, false);
    assert.equal(caps.revealInFileManager, true);
    assert.equal(capabilitiesFrom(null).platform, "browser");
});
