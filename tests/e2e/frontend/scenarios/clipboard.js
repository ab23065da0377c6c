// The clipboard through the page API's helpers, step by step, while the test moves the focus.
scenario(async () => {
    const api = window.__TESSALUNE__;
    await report("ready", true);
    await runSteps({
        read: () => api.clipboard.readText(),
        write: ({ text }) => api.clipboard.writeText({ text }),
    });
});
