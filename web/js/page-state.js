// Page-wide state shared by the page's screens (one copy per window).
import { DEFAULT_BUILD_INFO, DEFAULT_CAPABILITIES } from "./build-info.js";

export const COMPANION_EXTENSIONS = Object.freeze(["kavra", "kavra-native", "ifc", "obj", "stl", "glb", "gltf", "fbx"]);
export const COMPANION_BUNDLE_ID = "studio.brenno.kavra";

export function createPageState() {
    return {
        inShell: false,
        buildInfo: { ...DEFAULT_BUILD_INFO },
        platformCapabilities: { ...DEFAULT_CAPABILITIES },
        companionStatus: { available: false, bundleId: COMPANION_BUNDLE_ID, supportedExtensions: [...COMPANION_EXTENSIONS] },
        windowBootstrap: { label: "browser", initialFolder: null, autoOpenLastActive: true },
        handoffReady: false,
        handoffBusy: false,

        currentLibraryFolder: "",
        galleryData: null,
        selectedFolder: null,
        folderFiles: [],
        shownFiles: [],
        currentProfileId: "default",
        profileState: { activeProfileId: "default", profiles: [] },
        libraryState: { folders: [], lastActive: null },
        folderVisibility: { rules: [], privateView: false, authenticationAvailable: false },
        mapSettings: { onlineAllowed: false, provider: "osm-standard", autoLibrary: false, autoPhoto: false, token: null },
        aiAvailability: { available: false, supportedFormats: [], unavailableReason: null },
        viewMode: "folders",
        timelineGranularity: "month",
        hiddenFormats: new Set(),
        minimumRating: 0,
        tagFilter: new Set(),
        searchText: "",
        selection: new Set(),
        customThumbnailSize: null,
        aiModel: "qwen3.8-27b-mlx",
        modifiedTimes: new Map(),
        lightboxOpen: false,
    };
}

// The companion's status as the page keeps it; missing fields keep their defaults.
export function companionStatusFrom(answer, previous) {
    const next = { ...previous, available: answer?.available === true };
    if (typeof answer?.bundleId === "string") next.bundleId = answer.bundleId;
    if (Array.isArray(answer?.supportedExtensions)) {
        next.supportedExtensions = answer.supportedExtensions.filter((e) => typeof e === "string").map((e) => e.toLowerCase());
    }
    return next;
}
