// Makes the unread-count commands the test asks for, one at a time, so the test can read the
// tray's tooltip after each. Reports any cleanup event, which the quit item must not send.
scenario(async () => {
    await window.__TESSALUNE__.event.listen("tessalune:cleanup", (event) => {
        navigator.sendBeacon("/result", JSON.stringify({ name: "cleanup", value: event }));
    });
    await report("ready", true);
    await runSteps();
});
