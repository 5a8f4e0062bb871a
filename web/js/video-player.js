// The lightbox's video player: loopback streaming, one byte fallback, codec notices and its own controls.
import { METADATA_WATCHDOG_MS, answerBytes, formatVideoTime, sniffVideoCodec, videoMimeType } from "./video-logic.js";

const STALL_TICK_MS = 500;
const STALL_TICKS = 6;
const NO_PICTURE_SECONDS = 2;

// `page`: { tr, invokeCommand, mediaUrl(absolute) -> Promise<url>, absolutePath(entry), currentEntry(),
// openExternally(entry), onMetadata(video), onEscape() }
export function createVideoPlayer(page, doc = document) {
    const { tr } = page;
    const $ = (id) => doc.getElementById(id);
    const view = $("lightboxVideoView");
    const video = $("lightboxVideo");
    const error = $("lightboxVideoError");
    const seek = $("lightboxVideoSeek");
    const play = $("lightboxVideoPlay");
    const volume = $("lightboxVideoVolume");
    let watchdog = null;
    let monitor = null;
    let sourceToken = 0;
    let announced = "";

    const playing = () => video.dataset.path;
    const isVideoEntry = (entry) => entry?.fileKind === "video";

    function messages(kind, av1) {
        if (kind === "stall") {
            return av1
                ? tr("Dieses Video startet hier nicht: Für AV1 fehlt ein GStreamer-Decoder (av1dec aus gstreamer1.0-plugins-bad). Über ↗ öffnet es sich im Standardprogramm.", "This video does not start here: a GStreamer AV1 decoder (av1dec from gstreamer1.0-plugins-bad) is missing. Use ↗ to open it in the default application.")
                : tr("Dieses Video startet hier nicht – vermutlich fehlt ein passendes GStreamer-Plugin für seinen Codec. Über ↗ öffnet es sich im Standardprogramm.", "This video does not start here – a matching GStreamer plugin for its codec is probably missing. Use ↗ to open it in the default application.");
        }
        if (kind === "no-picture") {
            return av1
                ? tr("Dieses Video läuft, aber sein Bild lässt sich hier nicht dekodieren: Für AV1 fehlt ein GStreamer-Decoder (av1dec aus gstreamer1.0-plugins-bad). Über ↗ öffnet es sich im Standardprogramm.", "This video is playing, but its picture cannot be decoded here: a GStreamer AV1 decoder (av1dec from gstreamer1.0-plugins-bad) is missing. Use ↗ to open it in the default application.")
                : tr("Dieses Video läuft, aber sein Bild erscheint hier nicht – vermutlich fehlt ein passendes GStreamer-Plugin für seinen Codec. Über ↗ öffnet es sich im Standardprogramm.", "This video is playing, but its picture does not appear here – a matching GStreamer plugin for its codec is probably missing. Use ↗ to open it in the default application.");
        }
        return tr("Dieses Video lässt sich hier nicht abspielen. Über ↗ öffnet es sich im Standardprogramm.", "This video cannot be played here. Use ↗ to open it in the default application.");
    }

    function showMessage(kind) {
        error.textContent = messages(kind, video.dataset.codec === "AV1");
        error.hidden = false;
    }

    const clearWatchdog = () => {
        clearTimeout(watchdog);
        watchdog = null;
    };
    const hasDuration = () => Number.isFinite(video.duration) && video.duration > 0;
    const fallbackTried = () => ["pending", "done", "failed"].includes(video.dataset.bridge);

    function fallbackOrMessage() {
        if (isVideoEntry(page.currentEntry()) && !fallbackTried()) startVideoByteFallback(page.currentEntry());
        else showMessage("generic");
    }

    function armWatchdog() {
        clearWatchdog();
        watchdog = setTimeout(() => {
            watchdog = null;
            if (playing() && !hasDuration()) fallbackOrMessage();
        }, METADATA_WATCHDOG_MS);
    }

    function stopMonitor() {
        if (!monitor) return;
        clearInterval(monitor.timer);
        if (monitor.callback && video.cancelVideoFrameCallback) video.cancelVideoFrameCallback(monitor.callback);
        monitor = null;
    }

    const idle = () => video.paused || video.ended || video.seeking || video.error || doc.hidden;
    // An audio-only file never presents a frame; engines that list tracks say so.
    const noVideoTrack = () => video.videoTracks !== undefined && video.videoTracks.length === 0;

    function startMonitor() {
        stopMonitor();
        if (typeof video.requestVideoFrameCallback !== "function") return;
        const m = { path: playing(), frames: 0, noPictureStart: null, reported: null, lastTime: null, count: 0 };
        monitor = m;
        m.callback = video.requestVideoFrameCallback(() => {
            m.frames = 1;
        });
        m.timer = setInterval(() => {
            if (m.frames || m.reported || monitor !== m) return clearInterval(m.timer);
            if (playing() !== m.path || noVideoTrack()) return;
            if (idle()) {
                m.lastTime = null;
                m.count = 0;
                return;
            }
            const t = video.currentTime;
            if (m.lastTime === null || t > m.lastTime + 0.25) {
                m.lastTime = t;
                m.count = 0;
                return;
            }
            if (video.networkState === video.NETWORK_LOADING && !bufferedAround(t)) {
                m.count = 0;
                return;
            }
            if (++m.count >= STALL_TICKS) {
                m.reported = "stall";
                clearInterval(m.timer);
                showMessage("stall");
            }
        }, STALL_TICK_MS);
    }

    function bufferedAround(t) {
        for (let i = 0; i < video.buffered.length; i++) if (video.buffered.start(i) <= t + 0.1 && video.buffered.end(i) >= t + 1) return true;
        return false;
    }

    function checkNoPicture() {
        const m = monitor;
        if (!m || m.frames || m.reported || m.path !== playing() || noVideoTrack()) return;
        const t = video.currentTime;
        if (idle() || !Number.isFinite(t)) {
            m.noPictureStart = null;
            return;
        }
        if (m.noPictureStart === null || t < m.noPictureStart) m.noPictureStart = t;
        else if (t - m.noPictureStart >= NO_PICTURE_SECONDS) {
            m.reported = "no-picture";
            showMessage("no-picture");
        }
    }

    const forgetMeasurements = () => {
        if (!monitor) return;
        monitor.noPictureStart = null;
        monitor.lastTime = null;
        monitor.count = 0;
    };

    async function detectVideoCodecFromHead(entry) {
        const path = entry.path;
        let answer;
        try {
            answer = await page.invokeCommand("read_video_head", { path: page.absolutePath(entry) });
        } catch {
            return;
        }
        if (playing() !== path || video.dataset.codec) return;
        const codec = sniffVideoCodec(answerBytes(answer));
        if (!codec) return;
        video.dataset.codec = codec;
        if (monitor?.path === path && monitor.reported) showMessage(monitor.reported);
    }

    function revokeObjectUrl() {
        if (video.dataset.objectUrl) URL.revokeObjectURL(video.dataset.objectUrl);
        delete video.dataset.objectUrl;
    }

    function startPlayback() {
        video.play()?.catch?.(() => {});
    }

    async function startVideoByteFallback(entry) {
        const path = entry.path;
        if (playing() !== path || video.dataset.bridge === "pending" || video.dataset.bridge === "done") return;
        video.dataset.bridge = "pending";
        try {
            const answer = await page.invokeCommand("read_video_data", { path: page.absolutePath(entry) });
            if (playing() !== path) return;
            const bytes = answerBytes(answer);
            if (!bytes || bytes.length === 0) throw "empty";
            const url = URL.createObjectURL(new Blob([bytes], { type: videoMimeType(path) }));
            video.pause();
            video.removeAttribute("src");
            revokeObjectUrl();
            video.dataset.objectUrl = url;
            video.dataset.bridge = "done";
            const codec = sniffVideoCodec(bytes);
            if (codec) video.dataset.codec = codec;
            else delete video.dataset.codec;
            error.hidden = true;
            video.src = url;
            video.load();
            armWatchdog();
            startMonitor();
            startPlayback();
        } catch {
            if (playing() !== path) return;
            video.dataset.bridge = "failed";
            showMessage("generic");
            updateVideoControls();
        }
    }

    async function showVideoEntry(entry) {
        view.hidden = false;
        const path = entry.path;
        if (playing() === path && (video.dataset.bridge === "done" || video.getAttribute("src"))) return updateVideoControls();
        stopVideo();
        view.hidden = false;
        error.hidden = true;
        video.dataset.path = path;
        const token = ++sourceToken;
        let url;
        try {
            url = await page.mediaUrl(page.absolutePath(entry));
        } catch {
            url = "";
        }
        if (token !== sourceToken || playing() !== path) return;
        if (url) video.src = url;
        armWatchdog();
        startMonitor();
        detectVideoCodecFromHead(entry);
        if (url) startPlayback();
        updateVideoControls();
    }

    function stopVideo() {
        sourceToken++;
        announced = "";
        clearWatchdog();
        stopMonitor();
        video.pause();
        video.removeAttribute("src");
        delete video.dataset.path;
        delete video.dataset.bridge;
        delete video.dataset.codec;
        revokeObjectUrl();
        delete seek.dataset.dragging;
        video.load();
        error.hidden = true;
        view.hidden = true;
    }

    // One console line per source once the engine really plays it: the desktop smoke test waits for it.
    function announcePlayback() {
        if (!playing() || !(video.currentTime > 0) || video.readyState < 2 || announced === video.currentSrc) return;
        announced = video.currentSrc;
        const from = announced.startsWith("blob:") ? "memory" : "stream";
        console.log(`▶️ Video playing: ${playing()} · t=${video.currentTime.toFixed(2)} s · readyState ${video.readyState} · ${from}`);
    }

    function seekable() {
        return Boolean(playing()) && !video.error && hasDuration();
    }

    function updateVideoTimeline() {
        const can = seekable();
        seek.disabled = !can;
        seek.max = String(can ? video.duration : 0);
        const dragging = seek.dataset.dragging === "true";
        const raw = dragging ? Number(seek.value) : video.currentTime;
        const position = can ? Math.min(video.duration, Math.max(0, raw || 0)) : 0;
        if (!dragging) seek.value = String(position);
        $("lightboxVideoPosition").textContent = formatVideoTime(position);
        $("lightboxVideoDuration").textContent = can ? formatVideoTime(video.duration) : "--:--";
        seek.setAttribute("aria-valuetext", `${formatVideoTime(position)} / ${can ? formatVideoTime(video.duration) : "--:--"}`);
    }

    function updateVideoControls() {
        const stopped = video.paused || video.ended;
        play.textContent = stopped ? `▶ ${tr("Abspielen", "Play")}` : `❚❚ ${tr("Pause", "Pause")}`;
        play.setAttribute("aria-label", stopped ? tr("Abspielen", "Play") : tr("Pause", "Pause"));
        play.disabled = Boolean(video.error);
        volume.value = String(video.muted ? 0 : video.volume);
        $("lightboxVideoVolumeValue").textContent = `${Math.round(video.volume * 100)} %`;
        updateVideoTimeline();
    }

    function toggleVideoPlayback() {
        if (!playing()) return;
        if (video.paused || video.ended) startPlayback();
        else video.pause();
    }

    function wire() {
        for (const name of ["timeupdate", "durationchange", "seeking", "seeked"]) video.addEventListener(name, updateVideoTimeline);
        for (const name of ["play", "pause", "ended", "volumechange", "emptied"]) video.addEventListener(name, updateVideoControls);
        video.addEventListener("timeupdate", checkNoPicture);
        video.addEventListener("timeupdate", announcePlayback);
        for (const name of ["seeking", "pause"]) video.addEventListener(name, forgetMeasurements);
        doc.addEventListener("visibilitychange", forgetMeasurements);
        video.addEventListener("loadedmetadata", () => {
            clearWatchdog();
            updateVideoTimeline();
            page.onMetadata?.(video);
        });
        video.addEventListener("error", () => {
            if (!playing()) return;
            clearWatchdog();
            fallbackOrMessage();
            updateVideoControls();
        });
        seek.addEventListener("input", () => {
            const v = Number(seek.value);
            if (seekable() && Number.isFinite(v)) video.currentTime = Math.min(video.duration, Math.max(0, v));
        });
        seek.addEventListener("pointerdown", (event) => {
            if (seek.disabled) return;
            seek.dataset.dragging = "true";
            seek.setPointerCapture?.(event.pointerId);
        });
        const endDrag = () => {
            delete seek.dataset.dragging;
            updateVideoTimeline();
        };
        for (const name of ["change", "pointerup", "pointercancel", "lostpointercapture"]) seek.addEventListener(name, endDrag);
        play.addEventListener("click", (event) => {
            event.stopPropagation();
            toggleVideoPlayback();
        });
        volume.addEventListener("input", () => {
            video.muted = false;
            video.volume = Math.min(1, Math.max(0, Number(volume.value) || 0));
        });
        $("lightboxVideoExternal").addEventListener("click", (event) => {
            event.stopPropagation();
            video.pause();
            page.openExternally(page.currentEntry());
        });
        view.addEventListener("keydown", (event) => {
            event.stopPropagation();
            if (event.key === "Escape") page.onEscape?.(event);
        });
        const ext = $("lightboxVideoExternal");
        ext.title = tr("Extern öffnen …", "Open externally…");
        ext.setAttribute("aria-label", ext.title);
        seek.setAttribute("aria-label", tr("Videoposition", "Video position"));
    }

    return { wire, showVideoEntry, stopVideo, toggleVideoPlayback, updateVideoControls, updateVideoTimeline, startVideoByteFallback, detectVideoCodecFromHead, element: video };
}
