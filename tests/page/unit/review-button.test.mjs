import assert from "node:assert/strict";
import { after, test } from "node:test";
import { createReview } from "../../../web/js/review.js";
import { SLICED_FROM } from "../../../web/js/sliced.js";

// The page's next-task channel would keep node running after the tests: its ports are closed at the end.
const channels = [];
const Channel = globalThis.MessageChannel;
globalThis.MessageChannel = class extends Channel {
    constructor() {
        super();
        channels.push(this);
    }
};
after(() => {
    for (const { port1, port2 } of channels) {
        port1.close();
        port2.close();
    }
});

// The header's review button over a document of plain objects; every count it draws is logged in order.
function reviewButton(state) {
    const drawn = [];
    const element = (id) => {
        const el = { disabled: false, title: "", classList: { toggle() {}, contains: () => false }, addEventListener() {} };
        let text = "";
        Object.defineProperty(el, "textContent", {
            get: () => text,
            set: (value) => {
                text = value;
                if (id === "reviewDraftsCount") drawn.push(value);
            },
        });
        return el;
    };
    const elements = new Map();
    const doc = { getElementById: (id) => (elements.has(id) ? elements.get(id) : elements.set(id, element(id)).get(id)) };
    const review = createReview({ state, tr: (de) => de, invokeCommand: async () => ({}), showToast() {}, askConfirmation: async () => false, hooks: {}, doc });
    return { render: review.renderReviewButton, drawn };
}

// n images, `drafts` of them with a draft waiting for review.
const view = (n, drafts) => Array.from({ length: n }, (_, i) => ({ name: `p${i}.jpg`, path: `/p${i}.jpg`, fileKind: "image", fileExtension: "jpg", ...(i < drafts ? { analysisDraft: { title: "x" } } : {}) }));

test("the review button draws the count of the newest view asked for: a large view's count still under way never lands after it", async () => {
    const state = { shownFiles: [], selection: new Set() };
    const { render, drawn } = reviewButton(state);
    const until = async (done) => {
        while (!done()) await new Promise((resolve) => setTimeout(resolve, 5));
    };

    // A large view is counted after the call, in tasks of its own.
    state.shownFiles = view(SLICED_FROM + 1000, 10);
    render();
    assert.deepEqual(drawn, [], "not counted in the caller's task");
    await until(() => drawn.length === 1);
    assert.deepEqual(drawn, ["(10)"]);

    // A small view drawn while a large count waits (a selection made as a library lands), then another
    // large view: the first large count is dropped.
    drawn.length = 0;
    state.shownFiles = view(SLICED_FROM + 1000, 10);
    render();
    state.shownFiles = view(5, 1);
    render();
    assert.deepEqual(drawn, ["(1)"], "a small view at once");
    state.shownFiles = view(SLICED_FROM + 2000, 7);
    render();
    await until(() => drawn.at(-1) === "(7)");
    assert.deepEqual(drawn, ["(1)", "(7)"]);
});
