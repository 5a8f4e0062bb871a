// The video player's pure parts: time display, codec sniffing, MIME types and answer bytes.

export const METADATA_WATCHDOG_MS = 2500;
export const SNIFF_WINDOW = 1048576;

export function formatVideoTime(time) {
    if (typeof time !== "number" || !Number.isFinite(time) || time < 0) return "--:--";
    const total = Math.floor(time);
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = String(total % 60).padStart(2, "0");
    return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

function contains(bytes, needle) {
    const pattern = [...needle].map((c) => c.charCodeAt(0));
    const end = Math.min(bytes.length, SNIFF_WINDOW) - pattern.length;
    outer: for (let i = 0; i <= end; i++) {
        for (let j = 0; j < pattern.length; j++) if (bytes[i + j] !== pattern[j]) continue outer;
        return true;
    }
    return false;
}

// AV1 first: a file carrying both markers is reported by the codec most likely to lack a decoder.
export function sniffVideoCodec(bytes) {
    if (!bytes || !bytes.length) return null;
    if (contains(bytes, "V_AV1") || contains(bytes, "av01")) return "AV1";
    if (contains(bytes, "V_VP9")) return "VP9";
    if (contains(bytes, "V_VP8")) return "VP8";
    return null;
}

const MIME = { webm: "video/webm", mkv: "video/x-matroska", avi: "video/x-msvideo", mov: "video/quicktime", qt: "video/quicktime", m4v: "video/mp4", mp4: "video/mp4" };

export function videoMimeType(path) {
    const match = /\.([^./\\]+)$/.exec(String(path ?? ""));
    return MIME[match?.[1].toLowerCase()] ?? "video/mp4";
}

// A text answer is Base64; array buffers and typed views are bytes.
export function answerBytes(answer) {
    if (typeof answer === "string") {
        const raw = atob(answer);
        const out = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
        return out;
    }
    if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
    if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
    return null;
}
