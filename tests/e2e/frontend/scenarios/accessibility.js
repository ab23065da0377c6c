// What a screen reader finds in a page: a heading, a list, a labelled field and a button whose
// press the test sees; whether the page has the keyboard's focus, and a notification, when the test
// asks.
scenario(async () => {
    document.body.insertAdjacentHTML("beforeend", `
        <h1>Channels</h1>
        <ul><li>general</li><li>random</li></ul>
        <label for="message">Message</label> <input id="message" type="text">
        <button id="send">Send</button>
        <button id="fullscreen">Full screen</button>`);
    document.getElementById("send").addEventListener("click", () => report("pressed", true));
    document.getElementById("fullscreen").addEventListener("click", () => document.documentElement.requestFullscreen());
    document.addEventListener("fullscreenchange", () => report("fullscreen", document.fullscreenElement !== null));
    await report("ready", true);
    await runSteps({
        has_focus: async () => document.hasFocus(),
        notify: async () => { new Notification("Alice", { body: "Lunch?" }); return true; },
    });
});
