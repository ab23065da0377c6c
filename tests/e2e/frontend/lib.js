// Helpers for scenarios: report results to the test server and call commands with a bound
// on how long a call may stay pending.
"use strict";

function report(name, value) {
    return fetch("/result", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name, value: value === undefined ? null : value }),
    });
}

// Settles with {ok, value}, or {pending: true} when the call has not settled within ms.
function settle(promise, ms = 3000) {
    return new Promise((resolve) => {
        const timer = setTimeout(() => resolve({ pending: true }), ms);
        promise.then(
            (value) => { clearTimeout(timer); resolve({ ok: true, value }); },
            (value) => { clearTimeout(timer); resolve({ ok: false, value }); },
        );
    });
}

function call(cmd, args, ms) {
    return settle(window.__TESSALUNE__.invoke(cmd, args), ms);
}

// Runs the scenario body once the page API is there, reporting any failure of the body itself.
function scenario(body) {
    const run = async () => {
        try {
            await body();
        } catch (error) {
            await report("scenario-error", String(error && error.stack || error));
        }
    };
    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", run, { once: true });
    } else {
        run();
    }
}

// Makes the commands the test asks for through /next (AppTestCase.step), one at a time, and
// reports each answer under the step's name. A step whose cmd names one of helpers calls that
// function with the step's args instead, for the page API's own helpers. Pages that run side by
// side each take their steps from a queue of their own and prefix their answers' names. Never
// returns. A poll that fails (the user's proxy is being changed, say) is tried again.
async function runSteps(helpers = {}, queue = "/next", prefix = "") {
    for (;;) {
        const response = await fetch(queue).catch(() => null);
        if (response === null || response.status !== 200) {
            await new Promise((resolve) => setTimeout(resolve, 100));
            continue;
        }
        const step = await response.json();
        const helper = Object.prototype.hasOwnProperty.call(helpers, step.cmd) ? helpers[step.cmd] : null;
        const answer = helper !== null ? await settle(helper(step.args || {})) : await call(step.cmd, step.args || {});
        await report(prefix + step.name, answer);
    }
}
