// Timing helpers that take their clock, so node tests can drive them.

const realTimers = {
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (id) => globalThis.clearTimeout(id),
};

export function debounce(fn, delay, timers = realTimers) {
    let pending = null;
    return function debounced(...args) {
        if (pending !== null) timers.clearTimeout(pending);
        pending = timers.setTimeout(() => {
            pending = null;
            fn.apply(this, args);
        }, delay);
    };
}
