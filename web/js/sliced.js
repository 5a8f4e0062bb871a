// Work that may take longer than a frame, written as a generator that yields its progress (0..1) between
// pieces: run to its end at once, or in slices of about sliceMs with the page answering in between.

// From this many files on, the filter and the grouping of the gallery run in slices: a pass over a million
// files would hold the page for most of a second. Smaller libraries are done at once.
export const SLICED_FROM = 200_000;

export function runToEnd(steps) {
    let step = steps.next();
    while (!step.done) step = steps.next();
    return step.value;
}

// The next task without a timer: chained timeouts are held back 4 ms each from the fifth on, which a pass
// of a dozen slices pays in full. Callbacks run in the order given.
let port = null;
const queued = [];
export function nextTask(fn) {
    if (!port) {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => queued.shift()?.();
        port = channel.port2;
    }
    queued.push(fn);
    port.postMessage(0);
}

// deps: now(), later(fn) (the next task), alive() (false once a newer request took over), progress(fraction),
// deferred (the first slice too in a task of its own: the caller's task has its own work).
// Resolves { value } at the end, or null when the work stopped because it was no longer wanted.
export function runSliced(steps, { sliceMs = 50, now, later, alive = () => true, progress = () => {}, deferred = false }) {
    return new Promise((resolve, reject) => {
        const slice = () => {
            if (!alive()) return resolve(null);
            const begun = now();
            const until = begun + sliceMs;
            try {
                for (;;) {
                    const step = steps.next();
                    if (step.done) {
                        // Who takes the value draws with it: after more than a tenth of a slice, that gets a
                        // task of its own.
                        if (now() - begun > sliceMs / 10) later(() => resolve(alive() ? { value: step.value } : null));
                        else resolve({ value: step.value });
                        return;
                    }
                    if (now() >= until) {
                        progress(step.value);
                        later(slice);
                        return;
                    }
                }
            } catch (error) {
                reject(error);
            }
        };
        if (deferred) later(slice);
        else slice();
    });
}
