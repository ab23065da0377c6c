// Listens for the cleanup event and reports when the page is ready for the window to close; then
// makes the calls the test asks for.
scenario(async () => {
    await window.__TESSALUNE__.event.listen("tessalune:cleanup", (event) => {
        navigator.sendBeacon("/result", JSON.stringify({ name: "cleanup", value: event }));
    });
    await report("ready", true);

    // Calls the test asks for through /next, as markers: an answer comes after every event the
    // shell sent the page before it.
    await runSteps();
});
