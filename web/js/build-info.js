// The page's copies of the native build information and platform capabilities, and the version labels.

export const DEFAULT_BUILD_INFO = Object.freeze({
    version: "6.0.3",
    buildNumber: "59",
    gitRevision: "",
    gitDirty: false,
    flavor: "browser",
    platform: "browser",
    mobile: false,
});

export const CAPABILITY_FLAGS = Object.freeze([
    "multipleWindows",
    "directoryPicker",
    "persistentDirectoryAccess",
    "folderWatcher",
    "revealInFileManager",
    "localAiBackends",
    "metadataWrite",
    "advancedFilePreviews",
]);

export const DEFAULT_CAPABILITIES = Object.freeze({
    platform: "browser",
    mobile: false,
    ...Object.fromEntries(CAPABILITY_FLAGS.map((flag) => [flag, true])),
});

const DEVELOPMENT_FLAVORS = new Set(["local-test", "development", "personal", "ios-dev"]);

function text(value) {
    return value === undefined || value === null ? "" : String(value);
}

// An answer without both version and build number keeps the previous copy.
export function buildInfoFrom(answer, previous = DEFAULT_BUILD_INFO) {
    if (!answer || typeof answer !== "object") return previous;
    if (answer.version === undefined || answer.version === null) return previous;
    if (answer.buildNumber === undefined || answer.buildNumber === null) return previous;
    return {
        version: text(answer.version),
        buildNumber: text(answer.buildNumber),
        gitRevision: text(answer.gitRevision),
        gitDirty: answer.gitDirty === true,
        flavor: text(answer.flavor) || "development",
        platform: text(answer.platform) || "other",
        mobile: answer.mobile === true,
    };
}

export function capabilitiesFrom(answer) {
    if (!answer || typeof answer !== "object") return { ...DEFAULT_CAPABILITIES };
    const caps = { platform: text(answer.platform) || DEFAULT_CAPABILITIES.platform, mobile: answer.mobile === true };
    for (const flag of CAPABILITY_FLAGS) caps[flag] = typeof answer[flag] === "boolean" ? answer[flag] : true;
    return caps;
}

function hasRevision(info) {
    return info.gitRevision !== "" && info.gitRevision !== "unknown";
}

function revisionSuffix(info) {
    return ` · ${info.gitRevision}${info.gitDirty ? "*" : ""}`;
}

export function versionLabel(info) {
    if (!DEVELOPMENT_FLAVORS.has(info.flavor)) return `v${info.version}`;
    const base = `v${info.version} (${info.buildNumber})`;
    return hasRevision(info) ? base + revisionSuffix(info) : base;
}

export function logVersionLabel(info) {
    const base = `v${info.version} (${info.buildNumber})`;
    return info.flavor !== "store" && hasRevision(info) ? base + revisionSuffix(info) : base;
}

export function versionTooltip(info, tr) {
    const rev = info.gitRevision
        ? info.gitRevision + (info.gitDirty ? tr(" (nicht committete Änderungen)", " (uncommitted changes)") : "")
        : tr("nicht verfügbar", "unavailable");
    return tr(
        `Version ${info.version}, Build ${info.buildNumber}, Variante ${info.flavor}, Git-Stand ${rev}`,
        `Version ${info.version}, build ${info.buildNumber}, flavor ${info.flavor}, Git revision ${rev}`,
    );
}
