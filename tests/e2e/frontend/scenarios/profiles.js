// Profiles side by side. Each page keeps a label in its own local storage, taken from
// /params.json on its first start, and reports what it found there at start; then it reports
// every deep-link event and makes the commands the test asks of its label, through
// /next-<label>, answering as "<label>:<step>".
scenario(async () => {
    const api = window.__TESSALUNE__;
    const found = localStorage.getItem("profile-label");
    const label = found !== null ? found : (await (await fetch("/params.json")).json()).label;
    localStorage.setItem("profile-label", label);
    await api.event.listen("tessalune:deep-link", (event) => {
        navigator.sendBeacon("/result", JSON.stringify({ name: `${label}:deep-link`, value: event.payload }));
    });
    const current = await settle(api.deepLink.getCurrent());
    await report("started", { label, found, current: current.value });
    await runSteps({}, `/next-${label}`, `${label}:`);
});
