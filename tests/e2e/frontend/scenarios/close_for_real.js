// Turns close-to-tray off, so a close request closes the window for real.
scenario(async () => {
    await window.__TESSALUNE__.event.listen("tessalune:cleanup", (event) => {
        navigator.sendBeacon("/result", JSON.stringify({ name: "cleanup", value: event }));
    });
    await report("ready", await call("set_minimize_to_tray", { enabled: false }));
});
