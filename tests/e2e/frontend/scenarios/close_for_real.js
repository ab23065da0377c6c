// Turns close-to-tray off, so a close request closes the window for real. The cleanup event is
// reported with a synchronous request: the listener returns only once the harness has the
// result, so it arrives if and only if the event was delivered before the page went.
scenario(async () => {
    await window.__TESSALUNE__.event.listen("tessalune:cleanup", (event) => {
        const request = new XMLHttpRequest();
        request.open("POST", "/result", false);
        request.send(JSON.stringify({ name: "cleanup", value: event }));
    });
    await report("ready", await call("set_minimize_to_tray", { enabled: false }));
});
