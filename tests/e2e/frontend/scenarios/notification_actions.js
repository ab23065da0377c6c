// Listens to the events of the notification buttons and reports each one as "event" with the
// page's visibility at that moment, then makes the commands the test asks for. "reload" reloads
// the document a moment after answering, which gives a test the time to take the front end's
// server away first.
scenario(async () => {
    const names = ["tessalune:notification-reply", "tessalune:notification-mark-read", "tessalune:notification-open"];
    for (const name of names) {
        await window.__TESSALUNE__.event.listen(name, (event) => {
            navigator.sendBeacon("/result", JSON.stringify({
                name: "event",
                value: { event: event.event, payload: event.payload, visibility: document.visibilityState },
            }));
        });
    }
    await report("ready", true);
    await runSteps({
        reload: async () => {
            setTimeout(() => location.reload(), 2000);
            return true;
        },
    });
});
