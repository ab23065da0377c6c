// Listens for the cleanup event and reports when the page is ready for the window to close.
scenario(async () => {
    await window.__TESSALUNE__.event.listen("tessalune:cleanup", (event) => {
        navigator.sendBeacon("/result", JSON.stringify({ name: "cleanup", value: event }));
    });
    await report("ready", true);
});
